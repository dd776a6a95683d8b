/*
 * Checks how broker managers are handed out by name, how they keep each topic's last-pulled time
 * in a text file, and how they gate calls to the notifier by its status. The fixture starts the
 * middleware first, because no manager is given out without it. The tests on times then move them
 * through a manager and compare its answers from memory with the bytes on disk. Managers and
 * middleware are shared by the whole process, so terminating or stopping them changes what the
 * next lookup by name returns, while a pointer already held stays usable.
 */
#include "broker/BrokerManager.h"

#include "broker/TavTopic.h"
#include "core/CommunicationMode.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "tests/support/BrokerClientFixture.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

class BrokerManagerTest : public BrokerClientFixture {
protected:
    // The base fixture has to be set up before the middleware starts. A failed assertion here is
    // fatal, so the test body is then not run against a middleware that never came up.
    void SetUp() override {
        BrokerClientFixture::SetUp();
        ASSERT_TRUE(startMiddleware(QStringLiteral("https://localhost:1/broker")));
    }

    // The name and description are arbitrary: the time methods tested here find a topic by its
    // registered id.
    static std::shared_ptr<TavTopic> topicWithId(const QString& id) {
        auto topic = TavTopic::create("t", "d");
        topic->setRegistredID(id);
        return topic;
    }
    // The path is relative to the application data folder, the form that readAppData and
    // writeAppData take.
    static QString timesFile(const QString& brokerName) {
        return brokerFolder(brokerName) + QLatin1String(BrokerManager::kTimesFileName);
    }
    static QDateTime changedAt(const QString& path) {
        return QFileInfo(FileManager::instance()->createCompleteAppDataFilePathForPath(path)).lastModified();
    }
};

TEST_F(BrokerManagerTest, OneManagerPerNameWhileStarted) {
    // The pointer is kept to the end of the test. While it is held the object cannot be freed, so
    // no later manager can share its address and the inequality after the termination is a real
    // check.
    auto first = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->brokerName(), "Sondrel");
    EXPECT_EQ(first->servletURL(), "https://localhost:1/broker");
    EXPECT_EQ(BrokerManager::instanceOf("Sondrel"), first);
    auto other = BrokerManager::instanceOf("Other");
    ASSERT_TRUE(other);
    EXPECT_NE(other, first);
    EXPECT_EQ(other->latesTopicFilePath(), timesFile("Other"));

    BrokerManager::terminateInstance();
    // This lookup also fills the table again, so the termination below it has something to drop
    // and the one after that finds none.
    EXPECT_NE(BrokerManager::instanceOf("Sondrel"), first);
    BrokerManager::terminateInstance();
    BrokerManager::terminateInstance(); // no table: nothing to do
}

// A plain TEST is used instead of the fixture because the first check needs a process in which the
// middleware is not running.
TEST(BrokerManagerNotStarted, NoManagerBeforeTheStartOrWithoutBrokerAddress) {
    EXPECT_FALSE(BrokerManager::instanceOf("Sondrel"));
    QTemporaryDir dir;
    // Application data is redirected to the temporary directory before the start, so whatever
    // folders the manager makes land there. The override outlives the test body unless it is
    // reset, hence the last line.
    platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, dir.path());
    ASSERT_TRUE(Tavmesh::instance()->startWithLogin("alice@example.org", "pw", "dev", "https://p",
                                                    "https://r", "", 2, 2, CommunicationMode::create(3)));
    // The middleware runs now, but a manager also needs the broker address, which is set only
    // below. The refusal must not be remembered under the name, or the lookup after setBroker
    // would fail as well.
    EXPECT_FALSE(BrokerManager::instanceOf("Sondrel"));
    Tavmesh::instance()->setBroker("https://b");
    EXPECT_TRUE(BrokerManager::instanceOf("Sondrel")) << "nothing was entered: the next call tries again";
    Tavmesh::stop();
    platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, QString());
}

TEST_F(BrokerManagerTest, TheFacadeHandsOutTheFirstManagerAndStopDropsIt) {
    auto manager = BrokerManager::fromFacade("Sondrel");
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager, BrokerManager::instanceOf("Sondrel"));
    // The name counts only for the first facade call. Asking for another name afterwards still
    // answers the manager made first, unlike instanceOf, which keeps one manager per name.
    EXPECT_EQ(BrokerManager::fromFacade("Other"), manager);
    // Nothing is made anew while the stop tears the managers down.
    bool madeDuringStop = true;
    // The hook runs inside the stop, when the manager terminates its notifier. The flag starts as
    // true, so the test also fails if the hook is never called.
    FakeBrokerNotifier::last()->onTerminate = [&madeDuringStop] {
        madeDuringStop = BrokerManager::instanceOf("Late") != nullptr;
    };
    Tavmesh::stop();
    // The list is compared whole: exactly one terminate reached the notifier, and no other call
    // before or after it.
    EXPECT_EQ(FakeBrokerNotifier::last()->calls(), QStringList{"terminate"});
    EXPECT_FALSE(madeDuringStop);
    ASSERT_TRUE(startMiddleware(QStringLiteral("https://localhost:1/broker")));
    // The old manager is still held here, so a different pointer proves that the restart made a
    // new one.
    EXPECT_NE(BrokerManager::instanceOf("Sondrel"), manager);
}

TEST_F(BrokerManagerTest, FolderNamesThatLeaveTheirFolderAreRefused) {
    TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
    platform::LogCapture capture;
    // The broker name becomes a folder name below the user's folder, so a name that is a dot entry
    // or holds a separator would point somewhere else and is refused before a manager exists.
    for (const char* name : {"..", ".", "a/b", ""}) {
        EXPECT_FALSE(BrokerManager::instanceOf(name)) << name;
    }
    EXPECT_TRUE(
        capture.contains("ERROR -[BrokerManager(ProtectedBrokerManager) initWithName:] Cannot keep broker "
                         "files for broker name \"a/b\""));
    // The login is a path component too. Joined as it stands, Tavmesh/Broker/../bob would resolve
    // to Tavmesh/bob, so the last check looks at exactly that place to show that nothing was
    // created there.
    Tavmesh::instance()->setLogin("../bob");
    EXPECT_FALSE(BrokerManager::instanceOf("Sondrel"));
    EXPECT_FALSE(FileManager::instance()->existsAppData("Tavmesh/bob"));
}

TEST_F(BrokerManagerTest, AFreshDeviceGetsTheFoldersAndAnEmptyFile) {
    ASSERT_TRUE(BrokerManager::instanceOf("Sondrel"));
    const auto files = FileManager::instance();
    // Each level is checked by itself, from the root folder down to the one named after the
    // broker, because a fresh device has none of them.
    for (const char* folder : {"Tavmesh", "Tavmesh/Broker", "Tavmesh/Broker/alice@example.org",
                               "Tavmesh/Broker/alice@example.org/Sondrel"}) {
        EXPECT_TRUE(files->isDirectoryAppData(folder)) << folder;
    }
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "");
}

TEST_F(BrokerManagerTest, TheTimesFileIsReadOnceAndRewritten) {
    // The folders are made by hand, parents first, so that the file can be in place before the
    // manager exists.
    ASSERT_TRUE(FileManager::instance()->createDirectoryAppData("Tavmesh"));
    for (const char* folder :
         {"Tavmesh/Broker", "Tavmesh/Broker/alice@example.org", "Tavmesh/Broker/alice@example.org/Sondrel"}) {
        ASSERT_TRUE(FileManager::instance()->createDirectoryAppData(folder));
    }
    // Read from top to bottom, T1 is entered and then taken out by its unreg line. T2 stays, and
    // T3 is taken although its line starts with x. The lines for a:b and T4 split into four pieces
    // instead of three and are skipped, as is the one without a colon. T5 loses its fraction and
    // the carriage return and becomes 12, and unreg for the unknown T9 changes nothing.
    writeAppData(timesFile("Sondrel"), "reg:T1:1000\nunreg:T1\nreg:T2:2000\nreg:a:b:3000\n"
                                       "short\nx:T3:4000\nreg:T4:5000:6000\nreg:T5:12.7\r\n\nunreg:T9\n");
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    const BrokerManager::TimeMap expected{{"T2", 2000}, {"T3", 4000}, {"T5", 12}};
    EXPECT_EQ(manager->getTopicLastPulledTime(), expected)
        << "the first piece is not compared with reg; ids holding ':' and other lines are skipped";
    // The lines are compared as a set because their order in the file is not part of the contract.
    const QStringList lines =
        QString::fromUtf8(readAppData(timesFile("Sondrel"))).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()),
              (QSet<QString>{"reg:T2:2000", "reg:T3:4000", "reg:T5:12"}));
    // A topic counts as registered when the manager has a time for it: T2 has one, and T1 lost its
    // own to the unreg line.
    EXPECT_TRUE(manager->isTopicRegistred(*topicWithId("T2")));
    EXPECT_FALSE(manager->isTopicRegistred(*topicWithId("T1")));

    // The file is read once per manager, so the new content shows up only after the old manager is
    // dropped.
    BrokerManager::terminateInstance();
    writeAppData(timesFile("Sondrel"), "reg:T7:7\n");
    EXPECT_EQ(BrokerManager::instanceOf("Sondrel")->getTopicLastPulledTime(),
              (BrokerManager::TimeMap{{"T7", 7}}))
        << "a new manager loads the file again";
}

TEST_F(BrokerManagerTest, TimesOnlyMoveForward) {
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    const auto t2 = topicWithId("T2");
    manager->setTopicLastPulledTimeFor(*t2, 2000);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "reg:T2:2000\n");

    // A change the manager does not make shows whether it rewrote the file.
    writeAppData(timesFile("Sondrel"), "marker");
    // An older time, an equal one and a missing one must all leave the stored 2000 alone and cause
    // no write, which the surviving marker proves.
    manager->setTopicLastPulledTimeFor(*t2, 1999);
    manager->setTopicLastPulledTimeFor(*t2, 2000);
    manager->setTopicLastPulledTimeFor(*t2, std::nullopt);
    manager->setTopicLastPulledTimeFor(*topicWithId(""), 5);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "marker");
    EXPECT_EQ(manager->topicLastPulledTime("T2"), 2000);

    // One millisecond more is enough to count as forward. The whole file is rewritten from memory,
    // so the marker disappears.
    manager->setTopicLastPulledTimeFor(*t2, 2001);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "reg:T2:2001\n");
    manager->removeTopicLastPulledTimeFor(*t2);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "");
    EXPECT_EQ(manager->topicLastPulledTime("T2"), std::nullopt);
    writeAppData(timesFile("Sondrel"), "marker");
    manager->removeTopicLastPulledTimeFor(*t2);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "") << "rewritten also when there was no entry";

    // An id the file cannot hold stays in memory only.
    manager->setTopicLastPulledTimeFor(*topicWithId("X:1\nreg:Y"), 99);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "");
    EXPECT_EQ(manager->topicLastPulledTime("X:1\nreg:Y"), 99);
}

TEST_F(BrokerManagerTest, ATerminatedManagerKeepsNoTimeAndWritesNoFile) {
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    manager->setTopicLastPulledTimeFor(*topicWithId("T1"), 10);
    BrokerManager::terminateInstance();
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "reg:T1:10\n") << "terminating drops the times unwritten";
    // The caller may still hold a terminated manager. Setting, removing and saving through it must
    // do nothing, since a write from its emptied map would wipe the times left in the file.
    manager->setTopicLastPulledTimeFor(*topicWithId("T2"), 20);
    manager->removeTopicLastPulledTimeFor(*topicWithId("T1"));
    manager->saveTopicsLastPulledTime();
    EXPECT_TRUE(manager->getTopicLastPulledTime().isEmpty());
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "reg:T1:10\n");
    EXPECT_FALSE(manager->notifierManager());
}

// Pushes move the times without waiting on the disk: the file follows behind, and a stop leaves it
// with every move made before, and no later write.
TEST_F(BrokerManagerTest, TimesMovedByPushesReachTheFileBehindAndByTheStop) {
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    const auto t1 = topicWithId("T1");
    manager->advanceTopicLastPulledTimeFor(*t1, 10);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), 10);
    // The write happens behind the call, so the file is polled, while the value in memory was
    // already right on the line above.
    EXPECT_TRUE(waitUntil([&] { return readAppData(timesFile("Sondrel")) == "reg:T1:10\n"; }));

    manager->advanceTopicLastPulledTimeFor(*t1, 5);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), 10) << "only forward";
    for (qint64 date = 11; date <= 40; ++date) {
        manager->advanceTopicLastPulledTimeFor(*t1, date);
    }
    // A direct set falls between pushed moves here. Neither way of writing may lose the other's
    // entry, so the final file must hold both topics.
    manager->setTopicLastPulledTimeFor(*topicWithId("T2"), 7);
    manager->advanceTopicLastPulledTimeFor(*t1, 50);
    // The stop follows the push of 50 at once, so that time can reach the file only if terminating
    // writes out what is still pending.
    BrokerManager::terminateInstance();
    QStringList lines = QString::fromUtf8(readAppData(timesFile("Sondrel"))).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines, (QStringList{"reg:T1:50", "reg:T2:7"}));

    // The marker would be overwritten by a late background write or by the push that follows the
    // stop.
    writeAppData(timesFile("Sondrel"), "marker");
    manager->advanceTopicLastPulledTimeFor(*t1, 60);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), std::nullopt);
    EXPECT_EQ(readAppData(timesFile("Sondrel")), "marker");
}

// A burst of pushes, hundreds a second: the file is rewritten at most once a second, holds the
// latest time within a second of the last push without a stop, and the stop writes what came since.
TEST_F(BrokerManagerTest, PushedTimesAreWrittenAtMostOnceASecond) {
    using Clock = std::chrono::steady_clock;
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    const auto t1 = topicWithId("T1");
    const QString path = timesFile("Sondrel");
    const auto latest = [&](qint64 date) { return "reg:T1:" + QByteArray::number(date) + "\n"; };
    // The content before the first push is the starting point, so the first write already counts
    // as a rewrite.
    QByteArray seen = readAppData(path);
    int rewrites = 0;
    qint64 date = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(2500)) {
        manager->advanceTopicLastPulledTimeFor(*t1, ++date);
        // Reading after every push catches each rewrite, because the date grows every time and two
        // successive writes therefore differ.
        const QByteArray now = readAppData(path);
        if (now != seen) {
            ++rewrites;
            seen = now;
        }
        // The short sleep sets the pace: at half a millisecond each, 2.5 seconds allow at most
        // about 5000 pushes, far more than the writes expected.
        QThread::usleep(500);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // One write may come at the start and one more after each full second, so 2.5 seconds allow
    // int(2.5) + 1 = 3. The measured time is used because a slow machine can stretch the loop.
    EXPECT_LE(rewrites, int(seconds) + 1) << date << " pushes in " << seconds << " s";
    // No push follows the loop, so the last date must reach the file by itself and not by being
    // carried along with a later one.
    EXPECT_TRUE(waitUntil([&] { return readAppData(path) == latest(date); }));

    // These pushes come right before the stop, so the final comparison shows that terminating
    // writes the newest date without waiting for the next second.
    for (int i = 0; i < 10; ++i) {
        manager->advanceTopicLastPulledTimeFor(*t1, ++date);
    }
    BrokerManager::terminateInstance();
    EXPECT_EQ(readAppData(path), latest(date));
}

TEST_F(BrokerManagerTest, NotificationControlFollowsTheMirroredStatus) {
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    const auto notifier = FakeBrokerNotifier::last();
    // The manager must hold the very fake that the test steers, otherwise setStatus below would
    // not affect it.
    ASSERT_EQ(manager->notifierManager(), notifier);
    struct Case {
        int status;
        bool start, pause, resume, stop;
    };
    // Start is allowed only from 0, resume only from 1 and pause only from 3, while stop is
    // allowed from every status but 0.
    const Case cases[] = {{0, true, false, false, false},
                          {1, false, false, true, true},
                          {2, false, false, false, true},
                          {3, false, true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        notifier->setStatus(c.status);
        EXPECT_EQ(manager->getBrokerStatus(), c.status);
        const QStringList before = notifier->calls();
        EXPECT_EQ(manager->startNotification(nullptr), c.start);
        EXPECT_EQ(manager->pauseNotification(), c.pause);
        EXPECT_EQ(manager->resumeNotification(), c.resume);
        EXPECT_EQ(manager->stopNotification(), c.stop);
        // The allowed calls are added up as numbers. For status 3 that is 0 + 1 + 0 + 1 = 2, so a
        // refused start or resume must not have reached the notifier at all.
        EXPECT_EQ(notifier->calls().size() - before.size(), int(c.start + c.pause + c.resume + c.stop))
            << "the notifier is asked only from the status it needs";
    }
}

TEST_F(BrokerManagerTest, NoProxyNoNotifier) {
    // The fixture has already started the middleware with a proxy, so it is stopped first and
    // started again without one.
    Tavmesh::stop();
    TavLogger::setDefaultLevel(QStringLiteral("WARN"));
    platform::LogCapture capture;
    ASSERT_TRUE(
        startMiddleware(QStringLiteral("https://localhost:1/broker"), QStringLiteral("pw"), QString()));
    auto manager = BrokerManager::instanceOf("Sondrel");
    // A missing proxy is only a warning: the manager is still made and can keep times, but it has
    // no notifier and refuses to start notification.
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->notifierManager());
    EXPECT_FALSE(manager->startNotification(nullptr));
    EXPECT_TRUE(
        capture.contains("WARN -[BrokerManager(ProtectedBrokerManager) initWithName:] Enable to access to "
                         "proxy and receive event notification"));
}

TEST_F(BrokerManagerTest, FactoriesBindTheirRecords) {
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    // Records made through a manager carry it as their broker, so they need no separate binding
    // step.
    EXPECT_EQ(manager->createTavTopicWithName("n", "d")->broker(), manager);
    const auto event = manager->createTavEventWithName("n", "d", "x");
    EXPECT_EQ(event->broker(), manager);
    EXPECT_EQ(event->data(), "x");
    EXPECT_EQ(manager->createTavTopicFilter()->name(), "");
    EXPECT_EQ(manager->createTavEventFilter()->topicID(), "");
}

} // namespace
} // namespace tavmesh::test
