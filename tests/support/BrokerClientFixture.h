#pragma once

#include "broker/BrokerManager.h"
#include "core/FileManager.h"
#include "core/Tavmesh.h"
#include "platform/Paths.h"
#include "tests/support/FakeBrokerNotifier.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavmesh::test {

// The middleware started with the login "alice@example.org" and the device "dev-1", its files in a folder of
// the test, and fake notifiers for the broker managers it makes. The broker address is the test's.
class BrokerClientFixture : public ::testing::Test {
protected:
    static constexpr const char* kLogin = "alice@example.org";
    static constexpr const char* kDevice = "dev-1";

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, dir_.path() + "/support");
        platform::Paths::setOverride(platform::Paths::Kind::Documents, dir_.path() + "/docs");
        FakeBrokerNotifier::install();
    }

    void TearDown() override {
        Tavmesh::stop();
        FakeBrokerNotifier::uninstall();
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, QString());
        platform::Paths::setOverride(platform::Paths::Kind::Documents, QString());
    }

    // proxy null: no notifier is made.
    bool startMiddleware(const QString& brokerURL, const QString& password = QStringLiteral("s3cret"),
                         const QString& proxy = QStringLiteral("https://localhost:1/proxy")) {
        return Tavmesh::instance()->startWithLogin(
            QString::fromLatin1(kLogin), password, QString::fromLatin1(kDevice),
            proxy.isNull() ? QString("") : proxy, QStringLiteral("https://localhost:1/repository"), brokerURL,
            2, 2, nullptr);
    }

    // The broker's folder of the login, relative to the application-data root.
    static QString brokerFolder(const QString& brokerName) {
        return QStringLiteral("Tavmesh/Broker/alice@example.org/") + brokerName + QLatin1Char('/');
    }
    static QByteArray readAppData(const QString& path) {
        return FileManager::instance()->readAppDataFromFile(path).value_or(QByteArray("(missing)"));
    }
    static void writeAppData(const QString& path, const QByteArray& bytes) {
        FileManager::instance()->writeAppData(bytes, path);
    }

    QTemporaryDir dir_;
};

} // namespace tavmesh::test
