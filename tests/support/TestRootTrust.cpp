/*
 * Puts the root file, the resources path and the key store in place before asking for the security
 * manager, so that it finds them on creation.
 */
#include "tests/support/TestRootTrust.h"

#include "core/SecurityManager.h"
#include "platform/Paths.h"
#include "platform/security/KeyStore.h"
#include "tests/support/FakeKeyStore.h"
#include "tests/support/TestPki.h"

#include <QFile>
#include <QTemporaryDir>

namespace tavmesh::test {

void installTestRootTrust() {
    static QTemporaryDir resources;
    QFile file(resources.path() + QStringLiteral("/BrenhavenCA.pem"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(TestPki::shared().root.certificate);
        // Closing flushes the buffered bytes, so the file is complete before it is read.
        file.close();
    }
    platform::Paths::setOverride(platform::Paths::Kind::Resources, resources.path());
    platform::KeyStore::setShared(std::make_shared<FakeKeyStore>());
    SecurityManager::instance();
}

} // namespace tavmesh::test
