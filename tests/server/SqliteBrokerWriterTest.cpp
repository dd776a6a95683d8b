// The broker's file is written on a writer thread of its own: a change is answered without waiting
// for the file, and what is queued when the store goes is written before it has gone.
#include "server/store/SqliteBrokerStore.h"
#include "server/store/SqliteDatabase.h"

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;

constexpr int kEvents = 100;

TEST(SqliteBrokerWriter, ChangesAreAnsweredWhileTheFileIsHeldAndACleanStopKeepsWhatWasQueued) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QString::fromLatin1(SqliteBrokerStore::kFileName));
    auto store = SqliteBrokerStore::open(path);
    ASSERT_TRUE(store);
    BrokerTopicEntry topic;
    topic.name = QStringLiteral("room");
    topic.owner = QStringLiteral("anna@example.org");
    const QString topicId = store->registerTopic(topic)->id;

    // Another connection holds the file's write lock: nothing can be written meanwhile.
    auto other = SqliteDatabase::open(path, {});
    ASSERT_TRUE(other);
    {
        const auto lock = other->lock();
        ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    }
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::thread publishing([&] {
        for (int i = 0; i < kEvents; ++i) {
            BrokerEventEntry event;
            event.topicId = topicId;
            event.publisher = topic.owner;
            event.name = QString::number(i);
            QStringList subscribers;
            EXPECT_EQ(store->publish(&event, &subscribers), BrokerStore::Outcome::Done);
        }
        std::lock_guard lock(mutex);
        done = true;
        answered.notify_all();
    });
    {
        // Well within the file's busy wait, after which a change waiting for it would fail.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(answered.wait_for(lock, 3s, [&] { return done; })) << "answered while the file is held";
    }
    publishing.join();
    // The store goes while its writer still waits for the file, which is let go a moment later.
    std::thread releasing([&] {
        std::this_thread::sleep_for(200ms);
        const auto lock = other->lock();
        EXPECT_TRUE(other->exec("ROLLBACK"));
    });
    store.reset();
    releasing.join();

    store = SqliteBrokerStore::open(path);
    ASSERT_TRUE(store);
    const BrokerEventSnapshot events = store->events([](const BrokerTopicEntry&) { return true; }, topicId);
    ASSERT_EQ(events.topics.size(), 1);
    ASSERT_EQ(events.topics.at(0).size(), kEvents) << "every change queued at the stop is in the file";
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(events.topics.at(0).at(i)->name, QString::number(i));
    }
}

} // namespace
} // namespace tavmesh::server
