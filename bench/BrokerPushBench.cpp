// Publish-to-push delay through an in-process tavmesh-server over HTTPS on loopback, set up as the
// program sets it up: a client publishes on a topic of 1, 10 or 100 subscribers; the broker servlet
// hands each subscriber's push to the proxy servlet, whose long poll carries it to the subscriber's
// notifier, which reads the event and hands it to its listener. The subscribers are the notifiers of
// as many broker names of this one process, so all pushes travel on one long poll. Measured: the
// delay from the start of a publication to each delivery (p50, p99) with one publication at a time,
// then publications and deliveries per second with publications back to back (and the delay p99
// under that load). The floor, in the same run: a servlet operation of the same server that answers
// at once, posted through the same channel with a body of the same size, its round trips p50/p99.
// Aim: the delay p99 at 100 subscribers within 4 times the floor's p99 (judged as the median of
// three runs: one run's p99 is that of a few publications). Bounded: a fixed number of
// publications per run and a time cap.
#include "bench/BenchServer.h"
#include "broker/BrokerManager.h"
#include "broker/BrokerSenderAddress.h"
#include "broker/BrokerUtils.h"
#include "broker/EventNotificationListener.h"
#include "broker/NotifierManager.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"
#include "platform/runloop/RunLoop.h"
#include "server/MessageReplies.h"
#include "server/OperationServlet.h"
#include "server/ServerServices.h"
#include "tests/support/ReceiverStartups.h"

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavmesh;

// The push address holds the login: an e-mail address.
constexpr auto kLogin = "bench@bench.org";
constexpr int kSubscribers = 100;
constexpr int kDeliveriesPerRun = 3000;
constexpr int kMinPublications = 50;
constexpr int kPacedPublications = 200;
// The floor's round trips: as many as the paced deliveries at 10 subscribers, so that its p99 is
// not the second-worst of 200 but as steady as the figure beside it.
constexpr int kFloorRoundTrips = 2000;
constexpr auto kTimeCap = std::chrono::seconds(60);
constexpr auto kEcho = "Echo";
const QByteArray kPayload(200, 'r');

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Every subscriber's listener: the event's name is the time its publication started.
class DelayListener : public EventNotificationListener {
public:
    void topic(const std::shared_ptr<TavTopic>&, const std::shared_ptr<TavTopicEvent>& event) override {
        const double delay = double(nowNs() - event->name().toLongLong()) / 1e6;
        // Each delivery takes a slot of its own: the threads that deliver at once share no lock
        // here, which the figure would measure beside the pushes.
        if (const std::size_t slot = recorded_.fetch_add(1); slot < kMaxDelays) {
            delays_[slot] = delay;
        }
        // The waiting main thread is woken once, when the count it waits for is reached: a wake-up
        // for each delivery would cost the push path a system call apiece.
        if (++delivered >= wakeAt.load()) {
            platform::RunLoop::main()->wakeUp();
        }
    }
    bool acceptEventFrom(const QString&) override { return true; }
    void broker(const QString&, int status) override {
        if (status == BrokerNotifier::kStatusRunning) {
            ++running;
            platform::RunLoop::main()->wakeUp();
        }
    }
    // Taken once every delivery of a run was counted.
    std::vector<double> takeDelays() {
        const std::size_t recorded = std::min(recorded_.exchange(0), kMaxDelays);
        return std::vector<double>(delays_.get(), delays_.get() + recorded);
    }
    // Waits until that many deliveries were counted in all.
    bool waitForDeliveries(qint64 count, Clock::time_point deadline) {
        wakeAt.store(count);
        return platform::RunLoop::current()->runUntil([&] { return delivered.load() >= count; }, deadline);
    }
    std::atomic<qint64> delivered{0};
    std::atomic<qint64> wakeAt{0};
    std::atomic<int> running{0};

private:
    // More than a run delivers (its paced publications to every subscriber).
    static constexpr std::size_t kMaxDelays = std::size_t(1) << 16;
    static_assert(std::size_t(kPacedPublications) * kSubscribers < kMaxDelays);
    std::unique_ptr<double[]> delays_ = std::make_unique<double[]>(kMaxDelays);
    std::atomic<std::size_t> recorded_{0};
};

bool waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    return platform::RunLoop::current()->runUntil(done, deadline);
}

QString topicName(int subscribers) {
    return QStringLiteral("t%1").arg(subscribers);
}

// The server, the publishing manager and the subscribing notifiers, made once.
class PushServer {
public:
    static PushServer& shared() {
        static PushServer server;
        return server;
    }
    bool ok() const { return publisher_ != nullptr; }
    const std::shared_ptr<BrokerManager>& publisher() const { return publisher_; }
    const std::shared_ptr<DelayListener>& listener() const { return listener_; }

private:
    PushServer() {
        server::ServerConfig config;
        auto server = bench::createServer(dir_.path(), [&config](server::ServerConfig& c) {
            c.login = QString::fromLatin1(kLogin);
            c.brokerSenderAddress = BrokerSenderAddress::forAccount(QStringLiteral("broker@bench.org"));
            config = c;
        });
        if (!server) {
            return;
        }
        server::ServerServices::Options options;
        options.brokerStore.maxEventsPerTopic = 100000;
        if (!server::ServerServices::install(*server, config, options).proxy) {
            return;
        }
        server->broker()->registerOperation(
            kEcho, [](const NetworkMessage& request, server::ServletContext& context) {
                return server::MessageReplies::response(request, context.form(),
                                                        {QStringLiteral("0"), QStringLiteral("0")});
            });
        if (!server->start() || !BrokerSenderAddress::setValue(config.brokerSenderAddress)) {
            return;
        }
        BrokerManager::setNotifierFactory(
            [startup = startup_](const std::shared_ptr<BrokerManager>& m, const QString& name, const QString& proxy) {
                return NotifierManager::create(m, name, proxy, startup);
            });
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, dir_.filePath("support"));
        const QString base = QStringLiteral("https://localhost:%1/").arg(server->httpsPort());
        if (!Tavmesh::instance()->startWithLogin(QString::fromLatin1(kLogin), bench::kPassword,
                                                 QStringLiteral("bench-device"), base + "proxy",
                                                 base + "repository", base + "broker", 2, 2, nullptr)) {
            return;
        }
        server_ = std::move(server);
        auto publisher = BrokerManager::instanceOf(QStringLiteral("Publisher"));
        if (!publisher || !subscribe()) {
            return;
        }
        for (int subscribers : {1, 10, kSubscribers}) {
            auto topic = publisher->createTavTopicWithName(topicName(subscribers), "d");
            if (topic->registerTopic() != 0) {
                return;
            }
        }
        publisher_ = publisher;
    }

    // Subscriber s takes the topics of more than s subscribers; every notifier runs.
    bool subscribe() {
        for (int s = 0; s < kSubscribers; ++s) {
            auto manager = BrokerManager::instanceOf(QStringLiteral("S%1").arg(s));
            if (!manager || !manager->startNotification(listener_)) {
                return false;
            }
            for (int subscribers : {1, 10, kSubscribers}) {
                if (s >= subscribers) {
                    continue;
                }
                auto topic = manager->createTavTopicWithName(topicName(subscribers), "d");
                if (topic->registerTopic() != 0 || topic->subscribe() != 0) {
                    return false;
                }
            }
            subscribers_.push_back(manager);
        }
        return waitFor([this] { return listener_->running.load() >= kSubscribers; }, Clock::now() + kTimeCap);
    }

    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
    std::shared_ptr<test::LoopStartup> startup_ = std::make_shared<test::LoopStartup>();
    std::shared_ptr<DelayListener> listener_ = std::make_shared<DelayListener>();
    std::vector<std::shared_ptr<BrokerManager>> subscribers_;
    std::shared_ptr<BrokerManager> publisher_;
};

struct Run {
    std::vector<double> delays; // sorted, in milliseconds
    double publicationsPerSecond = 0;
    double deliveriesPerSecond = 0;
    qint64 lost = 0;
    int failures = 0;
};

// Publications on the topic; paced, each waits for its deliveries before the next one starts.
Run publish(TavTopic& topic, BrokerManager& publisher, DelayListener& listener, int subscribers, int count,
            bool paced) {
    Run run;
    listener.takeDelays();
    const qint64 before = listener.delivered.load();
    const Clock::time_point start = Clock::now();
    const Clock::time_point cap = start + kTimeCap;
    int published = 0;
    for (; published < count && Clock::now() < cap; ++published) {
        auto event = publisher.createTavEventWithName(QString::number(nowNs()), "d", kPayload);
        if (topic.publishEvent(event) != 0) {
            ++run.failures;
        }
        if (paced) {
            const qint64 expected = qint64(published + 1 - run.failures) * subscribers;
            listener.waitForDeliveries(before + expected, cap);
        }
    }
    const double publishSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 expected = qint64(published - run.failures) * subscribers;
    listener.waitForDeliveries(before + expected, cap);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 delivered = listener.delivered.load() - before;
    run.delays = listener.takeDelays();
    std::sort(run.delays.begin(), run.delays.end());
    run.publicationsPerSecond = double(published) / publishSeconds;
    run.deliveriesPerSecond = double(delivered) / seconds;
    run.lost = expected - delivered;
    return run;
}

void PushDelay(benchmark::State& state) {
    PushServer& server = PushServer::shared();
    if (!server.ok()) {
        state.SkipWithError("server or subscribers did not start");
        return;
    }
    const int subscribers = int(state.range(0));
    const auto& publisher = server.publisher();
    const auto& listener = server.listener();
    auto topic = publisher->createTavTopicWithName(topicName(subscribers), "d");
    if (topic->registerTopic() != 0) {
        state.SkipWithError("no topic");
        return;
    }
    for (auto _ : state) {
        // One publication at a time: the delay itself.
        const Run paced = publish(*topic, *publisher, *listener, subscribers, kPacedPublications, true);
        // Back to back: how many the server and the subscribers take.
        const Run loaded = publish(*topic, *publisher, *listener, subscribers,
                                   std::max(kMinPublications, kDeliveriesPerRun / subscribers), false);

        // The floor: the same channel, a body of the same size (an event named as the publications'
        // are, on the same topic, beside the same session id), an answer at once.
        auto floorEvent = publisher->createTavEventWithName(QString::number(nowNs()), "d", kPayload);
        floorEvent->setRelatedTopicID(topic->registredID());
        floorEvent->setRelatedTopic(topic);
        const QString body = BrokerUtils::createStringOfTavEvent(*floorEvent);
        std::vector<double> roundTrips;
        int failures = paced.failures + loaded.failures;
        const Clock::time_point cap = Clock::now() + kTimeCap;
        for (int i = 0; i < kFloorRoundTrips && Clock::now() < cap; ++i) {
            auto request = std::make_shared<NetworkMessageXml>(QString(), QString::fromLatin1(kEcho),
                                                               QStringLiteral("MsgTypeRequest"), QString());
            request->addPayload(topic->sessionID(), QString::fromLatin1(TavTopic::kSessionIdKey));
            request->addPayload(body, QString::fromLatin1(TavTopic::kEventKey));
            auto reply = std::make_shared<NetworkMessageXml>();
            const Clock::time_point sentAt = Clock::now();
            failures += publisher->sendRequest(request, reply) ? 0 : 1;
            roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
        }
        std::sort(roundTrips.begin(), roundTrips.end());
        const double floorP99 = std::max(1e-9, bench::percentile(roundTrips, 0.99));

        state.SetIterationTime(double(paced.delays.size()) / std::max(1.0, paced.deliveriesPerSecond));
        state.counters["delay_p50_ms"] = bench::percentile(paced.delays, 0.50);
        state.counters["delay_p99_ms"] = bench::percentile(paced.delays, 0.99);
        state.counters["floor_p50_ms"] = bench::percentile(roundTrips, 0.50);
        state.counters["floor_p99_ms"] = bench::percentile(roundTrips, 0.99);
        state.counters["p99_to_floor_p99"] = bench::percentile(paced.delays, 0.99) / floorP99;
        state.counters["publications_per_s"] = loaded.publicationsPerSecond;
        state.counters["deliveries_per_s"] = loaded.deliveriesPerSecond;
        state.counters["loaded_delay_p99_ms"] = bench::percentile(loaded.delays, 0.99);
        state.counters["lost"] = double(paced.lost + loaded.lost);
        state.counters["failures"] = failures;
    }
}
BENCHMARK(PushDelay)->Arg(1)->Arg(10)->Arg(kSubscribers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The notifiers and their receivers end with the middleware, before the process does.
    return bench::runBenchmarks(argc, argv, [] { Tavmesh::stop(); }, [](const bench::AimReporter& reporter) {
        const std::string run = "PushDelay/" + std::to_string(kSubscribers);
        bench::AimReporter::atMost("push-p99-" + std::to_string(kSubscribers) + "-subscribers",
                                   reporter.counter(run, "p99_to_floor_p99"), 4.0, "x", "the floor's p99");
    });
}
