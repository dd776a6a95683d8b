/*
 * Gives a test its own Resources folder for as long as it runs, and builds managers over the
 * fixture's one key store.
 */
#include "tests/support/SecurityFixture.h"

#include "platform/Paths.h"

#include <QFile>

namespace tavmesh::test {

void SecurityFixture::SetUp() {
    platform::Paths::setOverride(platform::Paths::Kind::Resources, resources.path());
    TavLogger::getLogFor(QStringLiteral("SecurityManager"))->setCurrentLevel(TavLogger::kLevelTrace);
}

void SecurityFixture::TearDown() {
    platform::Paths::setOverride(platform::Paths::Kind::Resources, QString());
}

void SecurityFixture::writeRootResource(const QByteArray& pem) {
    QFile file(resources.path() + QStringLiteral("/BrenhavenCA.pem"));
    // A null array removes the file, while an empty but non-null one goes on and leaves a file of
    // zero bytes.
    if (pem.isNull()) {
        file.remove();
        return;
    }
    // On failure this returns from the helper only; the calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pem);
}

std::unique_ptr<SecurityManager> SecurityFixture::makeManager() {
    return std::make_unique<SecurityManager>(store);
}

platform::X509Ptr SecurityFixture::cert(const QByteArray& pem) {
    return platform::OpenSsl::certificateFromPem(pem);
}

platform::EvpPkey SecurityFixture::key(const QByteArray& pem) {
    return platform::OpenSsl::privateKeyFromPem(pem);
}

} // namespace tavmesh::test
