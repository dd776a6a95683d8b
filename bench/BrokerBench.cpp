// Publications per second through the broker servlet of an in-process tavmesh-server over HTTPS on
// loopback. Each is a full client publication: the topic's checks, the event's text, the servlet
// channel with the certificate check, the server's parse, store and one push per subscriber handed
// to a counting push queue; from 1 and from 8 client threads, on a topic of 0 and of 100
// subscribers. The floor, measured in the same run: a servlet operation of the same server that
// answers at once, posted through the same channel with a body of the same size. Bounded: a fixed
// number of publications in all and a time cap per run.
#include "bench/BenchServer.h"
#include "broker/BrokerManager.h"
#include "broker/BrokerSenderAddress.h"
#include "broker/BrokerUtils.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"
#include "server/broker/BrokerService.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/MessageReplies.h"
#include "server/OperationServlet.h"
#include "server/login/SessionAuthority.h"

#include <QTemporaryDir>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavmesh;

constexpr int kTotalPublications = 2000;
constexpr int kSubscribers = 100;
constexpr auto kTimeCap = std::chrono::seconds(30);
constexpr auto kEcho = "Echo";
const QByteArray kPayload(200, 'r');

class CountingPushQueue : public server::PushQueue {
public:
    bool queueMessage(const QString&, std::shared_ptr<NetworkMessage>) override {
        ++count;
        return true;
    }
    // As the proxy takes them: already encoded, never read again.
    std::vector<bool> queueEncoded(const QList<std::pair<QString, QByteArray>>& messages) override {
        count += messages.size();
        return std::vector<bool>(size_t(messages.size()), true);
    }
    std::atomic<qint64> count{0};
};

// The server, the middleware started against it, and a quiet and a busy topic, made once.
class BrokerServer {
public:
    static BrokerServer& shared() {
        static BrokerServer server;
        return server;
    }
    bool ok() const { return manager_ != nullptr; }
    const std::shared_ptr<BrokerManager>& manager() const { return manager_; }
    QString topicName(int subscribers) const {
        return subscribers ? QStringLiteral("busy") : QStringLiteral("quiet");
    }
    qint64 pushes() const { return pushes_->count.load(); }

private:
    BrokerServer() {
        auto server = bench::createServer(dir_.path());
        if (!server) {
            return;
        }
        server::MemoryBrokerStore::Limits limits;
        limits.maxEventsPerTopic = 10 * kTotalPublications * 4;
        const QString sender = BrokerSenderAddress::forAccount(QStringLiteral("broker@bench.org"));
        server::BrokerService::install(
            std::make_shared<server::BrokerService>(
                std::make_shared<server::MemoryBrokerStore>(server::MemoryBrokerStore::Clock(), limits),
                pushes_, sender),
            *server->broker());
        server->broker()->registerOperation(
            kEcho, [](const NetworkMessage& request, server::ServletContext& context) {
                return server::MessageReplies::response(request, context.form(),
                                                        {QStringLiteral("0"), QStringLiteral("0")});
            });
        if (!server->start()) {
            return;
        }
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, dir_.filePath("support"));
        const QString url = QStringLiteral("https://localhost:%1/broker").arg(server->httpsPort());
        if (!Tavmesh::instance()->startWithLogin(bench::kLogin, bench::kPassword,
                                                 QStringLiteral("bench-device"), QStringLiteral(""), url, url,
                                                 2, 2, nullptr)) {
            return;
        }
        auto manager = BrokerManager::instanceOf(QStringLiteral("Bench"));
        if (!manager) {
            return;
        }
        auto quiet = manager->createTavTopicWithName(topicName(0), "d");
        auto busy = manager->createTavTopicWithName(topicName(kSubscribers), "d");
        if (quiet->registerTopic() != 0 || busy->registerTopic() != 0 ||
            !subscribe(*manager, busy->registredID())) {
            return;
        }
        server_ = std::move(server);
        manager_ = manager;
    }

    // Subscribers of other users, each on a device of its own.
    bool subscribe(BrokerManager& channel, const QString& topicId) {
        const auto sessions = server::SessionAuthority::create(dir_.filePath("data"));
        for (int s = 0; s < kSubscribers; ++s) {
            auto request = std::make_shared<NetworkMessageXml>(QString(), QStringLiteral("Subscribe"),
                                                               QStringLiteral("MsgTypeRequest"), QString());
            request->addPayload(sessions->issue(QStringLiteral("sub%1@bench.org").arg(s)),
                                QStringLiteral("sessionID"));
            request->addPayload(topicId, QStringLiteral("topicID"));
            request->addPayload(QStringLiteral("device%1").arg(s), QStringLiteral("deviceID"));
            request->addPayload(QStringLiteral("Bench"), QStringLiteral("brokerName"));
            auto reply = std::make_shared<NetworkMessageXml>();
            if (!channel.sendRequest(request, reply) ||
                reply->msgType() != QLatin1String("MsgTypeResponse")) {
                return false;
            }
        }
        return true;
    }

    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
    std::shared_ptr<CountingPushQueue> pushes_ = std::make_shared<CountingPushQueue>();
    std::shared_ptr<BrokerManager> manager_;
};

// Runs `one` kTotalPublications times spread over the threads; the count done per second.
double perSecond(int threads, const std::function<std::function<bool()>()>& makeClient, int* failures) {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    const Clock::time_point cap = Clock::now() + kTimeCap;
    const Clock::time_point start = Clock::now();
    bench::runOnThreads(threads, [&](int) {
        const std::function<bool()> one = makeClient();
        for (int i = 0; i < kTotalPublications / threads && Clock::now() < cap; ++i) {
            ++(one() ? done : failed);
        }
    });
    *failures += failed.load();
    return double(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

void Publications(benchmark::State& state) {
    BrokerServer& server = BrokerServer::shared();
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    const int threads = int(state.range(0));
    const int subscribers = int(state.range(1));
    const auto& manager = server.manager();
    for (auto _ : state) {
        int failures = 0;
        const qint64 pushesBefore = server.pushes();
        const double publications = perSecond(
            threads,
            [&] {
                auto topic = manager->createTavTopicWithName(server.topicName(subscribers), "d");
                topic->registerTopic();
                return std::function<bool()>([topic, manager] {
                    return topic->publishEvent(manager->createTavEventWithName("AUTHORIZE", "d", kPayload)) ==
                           0;
                });
            },
            &failures);
        const qint64 pushes = server.pushes() - pushesBefore;
        // The floor: the same channel, a body of the same size, an answer at once.
        const QString body =
            BrokerUtils::createStringOfTavEvent(*manager->createTavEventWithName("AUTHORIZE", "d", kPayload));
        const double floor = perSecond(
            threads,
            [&] {
                return std::function<bool()>([manager, body] {
                    auto request = std::make_shared<NetworkMessageXml>(
                        QString(), QString::fromLatin1(kEcho), QStringLiteral("MsgTypeRequest"), QString());
                    request->addPayload(QStringLiteral("session"), QStringLiteral("sessionID"));
                    request->addPayload(body, QStringLiteral("event"));
                    auto reply = std::make_shared<NetworkMessageXml>();
                    return manager->sendRequest(request, reply);
                });
            },
            &failures);
        state.SetIterationTime(double(kTotalPublications) / publications);
        state.counters["publications_per_s"] = publications;
        state.counters["floor_per_s"] = floor;
        state.counters["floor_ratio"] = publications / floor;
        state.counters["pushes"] = double(pushes);
        state.counters["failures"] = failures;
    }
}
BENCHMARK(Publications)
    ->Args({1, 0})
    ->Args({1, kSubscribers})
    ->Args({8, 0})
    ->Args({8, kSubscribers})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv);
}
