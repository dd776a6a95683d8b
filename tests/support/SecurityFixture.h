#pragma once

#include "core/SecurityManager.h"
#include "platform/log/LogSink.h"
#include "tests/support/FakeKeyStore.h"
#include "tests/support/TestPki.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavmesh::test {

// A SecurityManager over an in-memory key store, with a resources folder of its own and every
// log line of the class captured.
class SecurityFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes (or, for null bytes, removes) the root resource file.
    void writeRootResource(const QByteArray& pem);
    std::unique_ptr<SecurityManager> makeManager();

    static platform::X509Ptr cert(const QByteArray& pem);
    static platform::EvpPkey key(const QByteArray& pem);

    const TestPki& pki = TestPki::shared();
    QTemporaryDir resources;
    std::shared_ptr<FakeKeyStore> store = std::make_shared<FakeKeyStore>();
    platform::LogCapture capture;
};

} // namespace tavmesh::test
