#include "core/TavLogger.h"

#include "core/LoggableObject.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/log/LogSink.h"

#include <QFile>
#include <QTemporaryDir>
#include <array>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

using tavmesh::LoggableObject;
using tavmesh::TavLogger;
using tavmesh::platform::LogCapture;
using tavmesh::platform::Paths;
using tavmesh::platform::Plist;

namespace {

// Each test runs in its own process, so the loggers map starts empty; the documents folder is a
// fresh temporary folder that may hold a "log.properties".
class TavLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(docs_.isValid());
        Paths::setOverride(Paths::Kind::Documents, docs_.path());
    }
    void TearDown() override { Paths::setOverride(Paths::Kind::Documents, QString()); }

    void writeProperties(const QByteArray& bytes) {
        QFile f(docs_.path() + QStringLiteral("/log.properties"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir docs_;
    LogCapture capture_;
};

const char* const kDiscoveryFunction = "-[DiscoveryManager discover]";

} // namespace

TEST_F(TavLoggerTest, NewLoggerWithoutSettingsIsSilentButAnnouncesItself) {
    auto log = TavLogger::getLogFor(QStringLiteral("DiscoveryManager"));
    EXPECT_EQ(log->currentLevel(), 6);
    log->fatalMessage(QStringLiteral("not shown"), kDiscoveryFunction);
    EXPECT_EQ(capture_.lines(), QStringList{QStringLiteral("Init log for DiscoveryManager to level 6")});
    EXPECT_EQ(TavLogger::getLogFor(QStringLiteral("DiscoveryManager")), log);
}

TEST_F(TavLoggerTest, LineIsLevelFunctionAndMessage) {
    auto log = TavLogger::getLogFor(QStringLiteral("Tavmesh"));
    log->setCurrentLevel(3);
    capture_.clear();
    log->traceMessage(QStringLiteral("t"), "-[Tavmesh a]");
    log->debugMessage(QStringLiteral("d"), "-[Tavmesh a]");
    log->infoMessage(QStringLiteral("i"), "-[Tavmesh a]");
    log->warnMessage(QStringLiteral("w"), "-[Tavmesh a]");
    log->errorMessage(QStringLiteral("Cannot initialize DiscoveryManager with a null repository"),
                      "-[Tavmesh discoveryManager]");
    log->fatalMessage(QStringLiteral("f"), "-[Tavmesh a]");
    EXPECT_EQ(
        capture_.lines(),
        (QStringList{QStringLiteral("WARN -[Tavmesh a] w"),
                     QStringLiteral("ERROR -[Tavmesh discoveryManager] Cannot initialize DiscoveryManager "
                                    "with a null repository"),
                     QStringLiteral("FATAL -[Tavmesh a] f")}));
}

TEST_F(TavLoggerTest, DefaultLevelAppliesOnlyToLoggersMadeAfterIt) {
    auto before = TavLogger::getLogFor(QStringLiteral("Before"));
    TavLogger::setDefaultLevel(QStringLiteral("DEBUG"));
    auto after = TavLogger::getLogFor(QStringLiteral("After"));
    EXPECT_EQ(before->currentLevel(), 6);
    EXPECT_EQ(after->currentLevel(), 1);

    struct Case {
        QString name;
        int level;
    };
    for (const Case& c : {Case{QStringLiteral("debug"), 6}, Case{QStringLiteral("WARN"), 3},
                          Case{QStringLiteral("nonsense"), 6}, Case{QString(), 6}}) {
        TavLogger::setDefaultLevel(c.name);
        auto log = TavLogger::getLogFor(QStringLiteral("L") + c.name + QString::number(c.level));
        EXPECT_EQ(log->currentLevel(), c.level) << c.name.toStdString();
    }
}

TEST_F(TavLoggerTest, SettingsFileSetsLevelsAndSwitchesClasses) {
    QVariantMap settings;
    settings.insert(QStringLiteral("DiscoveryManager"), QStringLiteral("DEBUG"));
    settings.insert(QStringLiteral("Odd"), QStringLiteral("LOUD"));
    settings.insert(QStringLiteral("Flag"), true);
    settings.insert(QStringLiteral("NamingManager"), false);
    settings.insert(QStringLiteral("Socket"), QStringLiteral("NO"));
    writeProperties(Plist::toXml(settings));

    auto discovery = TavLogger::getLogFor(QStringLiteral("DiscoveryManager"));
    EXPECT_EQ(discovery->currentLevel(), 1);
    EXPECT_EQ(TavLogger::getLogFor(QStringLiteral("Odd"))->currentLevel(), 6);
    EXPECT_EQ(TavLogger::getLogFor(QStringLiteral("Flag"))->currentLevel(), 6);

    // A level name under a class key is no switch: the class's lines still show.
    capture_.clear();
    discovery->debugMessage(QStringLiteral("shown"), kDiscoveryFunction);
    EXPECT_EQ(capture_.lines(), QStringList{QStringLiteral("DEBUG -[DiscoveryManager discover] shown")});

    // NO under a class key silences that class, with or without an extension name, at every level.
    capture_.clear();
    discovery->fatalMessage(QStringLiteral("hidden"), "-[NamingManager resolve:]");
    discovery->fatalMessage(QStringLiteral("hidden"), "-[NamingManager(private) renew]");
    discovery->fatalMessage(QStringLiteral("hidden"), "-[Socket write]");
    discovery->fatalMessage(QStringLiteral("shown"), "-[Flag go]");
    discovery->fatalMessage(QStringLiteral("shown"), "+[NamingManager instance]");
    EXPECT_EQ(capture_.lines(), (QStringList{QStringLiteral("FATAL -[Flag go] shown"),
                                             QStringLiteral("FATAL +[NamingManager instance] shown")}));
}

TEST_F(TavLoggerTest, UnreadableSettingsGiveTheErrorLineTwiceAndNoSettings) {
    writeProperties("<plist><dict><key>broken");
    auto log = TavLogger::getLogFor(QStringLiteral("DiscoveryManager"));
    EXPECT_FALSE(log->properties().has_value());
    EXPECT_EQ(log->currentLevel(), 6);
    int errors = 0;
    for (const QString& line : capture_.lines()) {
        errors += line.startsWith(QStringLiteral("Plist not returned, error: ")) ? 1 : 0;
    }
    EXPECT_EQ(errors, 2);
}

TEST_F(TavLoggerTest, LoggersAskedForFromManyThreadsAtOnceAreMadeOncePerName) {
    writeProperties("<plist><dict><key>Class1</key><string>DEBUG</string></dict></plist>");
    constexpr int kThreads = 8;
    constexpr int kNames = 4;
    std::latch start(kThreads);
    std::vector<std::array<std::shared_ptr<TavLogger>, kNames>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 50; ++round) {
                for (int n = 0; n < kNames; ++n) {
                    auto log = TavLogger::getLogFor(QStringLiteral("Class%1").arg((n + t) % kNames));
                    seen[t][(n + t) % kNames] = log;
                    log->debugMessage(QStringLiteral("from %1").arg(t), "-[Class1 run]");
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int n = 0; n < kNames; ++n) {
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][n], seen[0][n]) << "name " << n << ", thread " << t;
        }
        EXPECT_EQ(capture_.lines().count(QStringLiteral("Init log for Class%1 to level %2").arg(n).arg(n == 1 ? 1 : 6)),
                  1)
            << "name " << n;
    }
    EXPECT_EQ(seen[0][1]->currentLevel(), TavLogger::kLevelDebug);
    EXPECT_EQ(capture_.lines().filter(QStringLiteral("DEBUG -[Class1 run] from ")).size(), kThreads * 50);
}

TEST(TavLoggerClassKey, TakesClassNameOfFunctionText) {
    struct Case {
        const char* function;
        const char* key;
    };
    for (const Case& c : {Case{"-[Tavmesh discoveryManager]", "Tavmesh"},
                          Case{"-[DiscoveryManager(private) createUid]", "DiscoveryManager"},
                          Case{"+[Tavmesh stop]", "+[Tavmesh"}, Case{"plain", "plain"}}) {
        EXPECT_EQ(TavLogger::classKey(QString::fromUtf8(c.function)), QString::fromUtf8(c.key)) << c.function;
    }
}

TEST(LoggableObjectTest, ObjectGetsTheLoggerOfItsOwnClass) {
    struct Sub : LoggableObject {
        Sub() : LoggableObject(QStringLiteral("SubClass")) {}
    };
    Sub s;
    EXPECT_EQ(s.log(), TavLogger::getLogFor(QStringLiteral("SubClass")));
}
