#pragma once

#include <QString>

namespace tavmesh::test {

// Makes the process's security manager trust the test root (TestPki) alone, over an in-memory key
// store, so that server connections check certificates against it. Call before the first request.
void installTestRootTrust();

} // namespace tavmesh::test
