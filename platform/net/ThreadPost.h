#pragma once

#include <QThread>
#include <functional>

namespace tavmesh::platform {

// Runs fn later on the event loop of the given thread, without waiting for it. Answers false when
// that thread has no event loop to run it (not started yet, or already finished).
bool postToThread(QThread* thread, std::function<void()> fn);

} // namespace tavmesh::platform
