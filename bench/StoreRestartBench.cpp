// The server's start over its data folder: the broker's store opened over 10 000 and 100 000
// subscriptions (one room's topic, a hundred users each subscribed a thousand times, as many as a
// user may keep on another's topic), and the repository's store over as many live entries (a room
// entry each: an owner and three members). Measured: the store's open, its file read back into
// memory, as the server does it before it listens. The floor, in the same run: the same file
// opened as the store opens it (pragmas, check) and the same rows read from SQLite alone, each
// column into a value, nothing kept.
// Aims: each start within 3x its floor (the load does a constant amount beside each row it reads:
// a description parsed for the repository, an index and a share counted for the broker), and the
// time per row at 100 000 within 1.5x of that at 10 000, which a load that scans what it loaded
// so far for each row cannot keep.
#include "bench/BenchServer.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescription.h"
#include "discovery/ResourceParam.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/store/SqliteBrokerStore.h"
#include "server/store/SqliteDatabase.h"
#include "server/store/SqliteRepositoryStore.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <map>

namespace {

using namespace tavmesh;
using server::SqliteDatabase;
using server::SqliteStatement;

constexpr int kSubscriptionsPerUser = 1000;
constexpr qint64 kHourMs = 60LL * 60 * 1000;
constexpr auto kSelectSubscriptions = "SELECT topic_id, address, user FROM broker_subscriptions ORDER BY seq";
constexpr auto kSelectEntries = "SELECT store_id, uid, registrant, description, expires_ms "
                                "FROM repository_entries WHERE expires_ms > ? ORDER BY position";

// A broker file of that many subscriptions to one topic, made once per size.
QString brokerFile(const QTemporaryDir& dir, int subscriptions) {
    static std::map<int, QString> made;
    if (const auto it = made.find(subscriptions); it != made.end()) {
        return it->second;
    }
    const QString path = QDir(dir.path()).filePath(QStringLiteral("broker-%1.sqlite").arg(subscriptions));
    QString topicId;
    {
        auto store = server::SqliteBrokerStore::open(path);
        server::BrokerTopicEntry topic;
        topic.name = QStringLiteral("room");
        topic.owner = QStringLiteral("owner@bench.org");
        topicId = store ? store->registerTopic(topic)->id : QString();
    }
    auto database = SqliteDatabase::open(path, {});
    if (topicId.isEmpty() || !database) {
        return {};
    }
    const bool written = database->transaction([&] {
        for (int i = 0; i < subscriptions; ++i) {
            const QString user = QStringLiteral("user%1@bench.org").arg(i / kSubscriptionsPerUser);
            const QString address =
                QStringLiteral("tavurl://dev-%1:%2/tavBrokerSubscriber/notification/push_Sondrel").arg(i).arg(user);
            if (!database->run("INSERT INTO broker_subscriptions (topic_id, address, user) VALUES (?, ?, ?)",
                               topicId, address, user)) {
                return false;
            }
        }
        return true;
    });
    return made[subscriptions] = written ? path : QString();
}

// A repository file of that many live room entries, made once per size.
QString repositoryFile(const QTemporaryDir& dir, int entries) {
    static std::map<int, QString> made;
    if (const auto it = made.find(entries); it != made.end()) {
        return it->second;
    }
    const QString path = QDir(dir.path()).filePath(QStringLiteral("repository-%1.sqlite").arg(entries));
    server::SqliteRepositoryStore::open(path, std::make_shared<server::MemoryRepositoryStore>());
    auto database = SqliteDatabase::open(path, {});
    if (!database) {
        return {};
    }
    const qint64 expires = QDateTime::currentMSecsSinceEpoch() + 24 * kHourMs;
    const bool written = database->transaction([&] {
        for (int i = 0; i < entries; ++i) {
            const QString uid = QStringLiteral("room-%1").arg(i);
            const QString user = QStringLiteral("user%1@bench.org").arg(i % 1000);
            auto entry = ResourceDescription::create();
            entry->setUid(uid);
            entry->setResName(uid);
            entry->setResType(QStringLiteral("Sondrel"));
            entry->setOwner(QStringLiteral("tavurl://dev-%1:%2/sondrel/%3/localReceiver/").arg(i).arg(user, uid));
            entry->setVersion(i);
            for (int m = 0; m < 3; ++m) {
                const QString member =
                    QStringLiteral("tavurl://dev-%1-%2:member%2@bench.org/sondrel/%3/localReceiver/").arg(i).arg(m).arg(uid);
                entry->addParam(ResourceParam::create(member, member), false);
            }
            if (!database->run("INSERT INTO repository_entries (store_id, uid, registrant, description, expires_ms) "
                               "VALUES (?, ?, ?, ?, ?)",
                               QStringLiteral("UserStore"), uid, user, DiscoveryUtils::resourceToXmlString(*entry),
                               expires)) {
                return false;
            }
        }
        return true;
    });
    return made[entries] = written ? path : QString();
}

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

void BrokerStart(benchmark::State& state) {
    const int rows = int(state.range(0));
    const QString path = brokerFile(folder(), rows);
    if (path.isEmpty()) {
        state.SkipWithError("no broker file");
        return;
    }
    qsizetype loaded = 0;
    for (auto _ : state) {
        auto store = server::SqliteBrokerStore::open(path);
        // Its end is no part of the start.
        state.PauseTiming();
        loaded = store ? store->subscriberCount(store->topics().value(0)->id) : 0;
        store.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(loaded);
    if (loaded != rows) {
        state.SkipWithError("not every subscription was loaded");
    }
}

void BrokerFloor(benchmark::State& state) {
    const QString path = brokerFile(folder(), int(state.range(0)));
    qint64 rows = 0;
    for (auto _ : state) {
        auto database = SqliteDatabase::open(path, {});
        SqliteStatement* select = database ? database->statement(kSelectSubscriptions) : nullptr;
        rows = 0;
        while (select && select->step() == SqliteStatement::Step::Row) {
            benchmark::DoNotOptimize(select->textAt(0));
            benchmark::DoNotOptimize(select->textAt(1));
            benchmark::DoNotOptimize(select->textAt(2));
            ++rows;
        }
    }
    state.counters["rows"] = double(rows);
}

void RepositoryStart(benchmark::State& state) {
    const int rows = int(state.range(0));
    const QString path = repositoryFile(folder(), rows);
    if (path.isEmpty()) {
        state.SkipWithError("no repository file");
        return;
    }
    int loaded = 0;
    for (auto _ : state) {
        auto store = server::SqliteRepositoryStore::open(path, std::make_shared<server::MemoryRepositoryStore>());
        state.PauseTiming();
        loaded = store->count(QStringLiteral("UserStore"));
        store.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = loaded;
    if (loaded != rows) {
        state.SkipWithError("not every entry was loaded");
    }
}

void RepositoryFloor(benchmark::State& state) {
    const QString path = repositoryFile(folder(), int(state.range(0)));
    qint64 rows = 0;
    for (auto _ : state) {
        auto database = SqliteDatabase::open(path, {});
        SqliteStatement* select = database ? database->statement(kSelectEntries) : nullptr;
        rows = 0;
        if (select && select->bind(1, QDateTime::currentMSecsSinceEpoch())) {
            while (select->step() == SqliteStatement::Step::Row) {
                benchmark::DoNotOptimize(select->textAt(0));
                benchmark::DoNotOptimize(select->textAt(1));
                benchmark::DoNotOptimize(select->textAt(2));
                // The description as the store reads it: its UTF-8 bytes, for its parse.
                benchmark::DoNotOptimize(select->utf8At(3));
                benchmark::DoNotOptimize(select->int64At(4));
                ++rows;
            }
        }
    }
    state.counters["rows"] = double(rows);
}

constexpr int kSmall = 10000;
constexpr int kLarge = 100000;

BENCHMARK(BrokerStart)->Arg(kSmall)->Arg(kLarge)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BrokerFloor)->Arg(kSmall)->Arg(kLarge)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RepositoryStart)->Arg(kSmall)->Arg(kLarge)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RepositoryFloor)->Arg(kSmall)->Arg(kLarge)->Iterations(3)->Unit(benchmark::kMillisecond);

// The time per row at the large size over that at the small one.
void perRow(const bench::AimReporter& reporter, const std::string& aim, const std::string& name) {
    const auto small = reporter.nanoseconds(name + "/" + std::to_string(kSmall));
    const auto large = reporter.nanoseconds(name + "/" + std::to_string(kLarge));
    std::optional<double> ratio;
    if (small && large && *small > 0) {
        ratio = (*large / kLarge) / (*small / kSmall);
    }
    bench::AimReporter::atMost(aim, ratio, 1.5, "x", "the time per row at 10 000");
}

} // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv, {}, [](const bench::AimReporter& reporter) {
        const std::string large = "/" + std::to_string(kLarge);
        reporter.timeRatio("broker-start-100000", "BrokerStart" + large, "BrokerFloor" + large, 3.0);
        reporter.timeRatio("repository-start-100000", "RepositoryStart" + large, "RepositoryFloor" + large, 3.0);
        perRow(reporter, "broker-start-linear", "BrokerStart");
        perRow(reporter, "repository-start-linear", "RepositoryStart");
    });
}
