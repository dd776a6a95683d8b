#pragma once

#include "core/FileManager.h"
#include "core/TavLogger.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <initializer_list>

namespace tavmesh::test {

// Fresh application-data and user-content roots for one test (each test has its own process, so the
// file store is made once, over these roots), with the named loggers writing everything.
class ExchangeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport,
                                     tmp_.path() + QStringLiteral("/support"));
        platform::Paths::setOverride(platform::Paths::Kind::Documents, tmp_.path() + QStringLiteral("/docs"));
        files_ = FileManager::instance();
        ASSERT_TRUE(files_);
        appData_ = files_->appDataPath();
        docs_ = tmp_.path() + QStringLiteral("/docs");
    }
    void TearDown() override {
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, QString());
        platform::Paths::setOverride(platform::Paths::Kind::Documents, QString());
    }

    static void showLogsOf(std::initializer_list<const char*> classes) {
        for (const char* name : classes) {
            TavLogger::getLogFor(QLatin1String(name))->setCurrentLevel(TavLogger::kLevelTrace);
        }
    }
    static void put(const QString& absolute, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(absolute).path());
        QFile f(absolute);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    static QByteArray get(const QString& absolute) {
        QFile f(absolute);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString tablePath() const { return appData_ + QStringLiteral("/exchRcvTable.xml"); }

    QTemporaryDir tmp_;
    std::shared_ptr<FileManager> files_;
    QString appData_;
    QString docs_;
    platform::LogCapture capture_;
};

} // namespace tavmesh::test
