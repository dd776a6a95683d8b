// One-way messages through the proxy servlet of an in-process tavmesh-server over HTTPS on loopback:
// a sender of the middleware relays each message to 1, 10 or 100 receivers of one process, all on
// the process's one long poll. Paced: each send waits for all its deliveries before the next one
// leaves, and the delay from a send to each of its deliveries gives p50 and p99. Apart from that, a
// burst of back-to-back sends: deliveries and sends per second and the delays of that backlog. The
// floor, in the same run: a servlet operation of the same proxy that answers at once, posted through
// the same channel with a body of the same size; its round trips per second and their p50/p99. The
// aim: the paced p99 at 100 receivers within 3x the paced p99 at one receiver. Bounded: a fixed
// number of deliveries per run and a time cap.
#include "bench/BenchServer.h"
#include "communication/CommunicationManager.h"
#include "communication/ProxyConnection.h"
#include "communication/ReceiverListener.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"
#include "platform/runloop/RunLoop.h"
#include "server/MessageReplies.h"
#include "server/OperationServlet.h"
#include "server/proxy/ProxyService.h"
#include "tests/support/FakeNaming.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavmesh;

constexpr int kReceivers = 100;
constexpr int kDeliveriesPerRun = 3000;
constexpr int kMinSends = 30;
constexpr int kPacedSends = 200;
// At least this many paced deliveries, so that the one-receiver p99 is not the second-worst of 200.
constexpr int kPacedDeliveries = 2000;
constexpr double kAimP99Factor = 3.0;
constexpr auto kTimeCap = std::chrono::seconds(60);
constexpr auto kEcho = "Echo";
constexpr qsizetype kPayloadSize = 200;
const QString kSource = QStringLiteral("tavurl://bench:sender@bench.org/bench/one/way");

QString receiverAddress(int index) {
    return QStringLiteral("tavurl://bench:r%1@bench.org/bench/one/way").arg(index);
}

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A payload that carries its send time in its first 8 bytes.
QByteArray stampedPayload() {
    QByteArray payload(kPayloadSize, 'p');
    qToBigEndian<qint64>(nowNs(), payload.data());
    return payload;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Counts deliveries and keeps each one's delay in milliseconds; wakes the benchmark's thread only when
// the count reaches what it waits for.
class DelayListener : public ReceiverListener {
public:
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override {
        return true;
    }
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int, const QString&,
                                 const QByteArray& data) override {
        if (data.size() >= 8) {
            const double delay = double(nowNs() - qFromBigEndian<qint64>(data.constData())) / 1e6;
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
        }
        if (++delivered >= wakeAt.load()) {
            platform::RunLoop::main()->wakeUp();
        }
        return true;
    }
    std::vector<double> takeDelays() {
        std::lock_guard lock(mutex_);
        return std::exchange(delays_, {});
    }
    std::atomic<qint64> delivered{0};
    std::atomic<qint64> wakeAt{0};

private:
    std::mutex mutex_;
    std::vector<double> delays_;
};

// The server, the middleware started against it and every receiver, made once.
class ProxyServer {
public:
    static ProxyServer& shared() {
        static ProxyServer server;
        return server;
    }
    bool ok() const { return !receivers_.empty(); }
    QString url() const { return url_; }
    const std::shared_ptr<DelayListener>& listener() const { return listener_; }

private:
    ProxyServer() {
        auto server = bench::createServer(dir_.path());
        if (!server) {
            return;
        }
        server::ProxyServiceOptions options;
        server::AddressAuthority::Settings addresses;
        addresses.sharedLogin = QString::fromLatin1(bench::kLogin);
        options.addresses = std::make_shared<server::AddressAuthority>(addresses);
        server::ProxyService::install(std::make_shared<server::ProxyService>(options), *server->proxy());
        server->proxy()->registerOperation(kEcho, [](const NetworkMessage& request, server::ServletContext& context) {
            return server::MessageReplies::response(request, context.form(), {QStringLiteral("0")});
        });
        if (!server->start()) {
            return;
        }
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, dir_.filePath("support"));
        url_ = QStringLiteral("https://localhost:%1/proxy").arg(server->httpsPort());
        if (!Tavmesh::instance()->startWithLogin(bench::kLogin, bench::kPassword, QStringLiteral("bench-device"), url_,
                                                 bench::repositoryUrl(server.get()), QString(), 2, 2,
                                                 CommunicationMode::create(3))) {
            return;
        }
        server_ = std::move(server);
        for (int r = 0; r < kReceivers; ++r) {
            auto receiver = CommunicationManager::instance()->createReceiverWithTAVURL(
                TAVURL::create(receiverAddress(r)), CommunicationMode::create(3),
                std::make_shared<CommunicationOptions>(), listener_);
            if (!receiver) {
                receivers_.clear();
                return;
            }
            receivers_.push_back(receiver);
        }
    }

    QTemporaryDir dir_;
    std::shared_ptr<test::FakeNaming> naming_ = std::make_shared<test::FakeNaming>();
    test::NamingInstall namingInstall_{naming_};
    std::unique_ptr<server::TavmeshServer> server_;
    QString url_;
    std::shared_ptr<DelayListener> listener_ = std::make_shared<DelayListener>();
    std::vector<std::shared_ptr<TavReceiver>> receivers_;
};

bool waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    return platform::RunLoop::current()->runUntil(done, deadline);
}

struct Run {
    std::vector<double> delays;
    double sendsPerSecond = 0;
    double deliveriesPerSecond = 0;
    qint64 lost = 0;
    int failures = 0;
};

// Sends with the listener's count as it was; paced, each send waits for its deliveries first.
Run sendAll(TavSender& sender, DelayListener& listener, int receivers, int count, bool paced) {
    Run run;
    listener.takeDelays();
    const qint64 before = listener.delivered.load();
    const Clock::time_point start = Clock::now();
    const Clock::time_point cap = start + kTimeCap;
    int sent = 0;
    for (; sent < count && Clock::now() < cap; ++sent) {
        run.failures += sender.sendData(stampedPayload()) > 0 ? 0 : 1;
        if (paced) {
            const qint64 expected = before + qint64(sent + 1 - run.failures) * receivers;
            listener.wakeAt = expected;
            waitFor([&] { return listener.delivered.load() >= expected; }, cap);
        }
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 expected = before + qint64(sent - run.failures) * receivers;
    listener.wakeAt = expected;
    waitFor([&] { return listener.delivered.load() >= expected; }, cap);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 delivered = listener.delivered.load() - before;
    run.delays = listener.takeDelays();
    run.sendsPerSecond = double(sent) / sendSeconds;
    run.deliveriesPerSecond = double(delivered) / seconds;
    run.lost = expected - listener.delivered.load();
    return run;
}

void OneWayMessages(benchmark::State& state) {
    ProxyServer& server = ProxyServer::shared();
    if (!server.ok()) {
        state.SkipWithError("server or receivers did not start");
        return;
    }
    const int receivers = int(state.range(0));
    QList<std::shared_ptr<TAVURL>> destinations;
    for (int r = 0; r < receivers; ++r) {
        destinations.append(TAVURL::create(receiverAddress(r)));
    }
    auto sender = CommunicationManager::instance()->createSenderFrom(
        TAVURL::create(kSource), destinations, CommunicationMode::create(3), std::make_shared<CommunicationOptions>(), {});
    if (!sender) {
        state.SkipWithError("sender did not start");
        return;
    }
    const int bursts = std::max(kMinSends, kDeliveriesPerRun / receivers);
    const auto& listener = server.listener();
    for (auto _ : state) {
        const Run paced =
            sendAll(*sender, *listener, receivers, std::max(kPacedSends, kPacedDeliveries / receivers), true);
        const Run burst = sendAll(*sender, *listener, receivers, bursts, false);

        // The floor: the same channel, a body of the same size, an answer at once.
        std::vector<double> roundTrips;
        int failures = paced.failures + burst.failures;
        const auto channel = ProxyConnection::instance(server.url());
        const Clock::time_point floorStart = Clock::now();
        const Clock::time_point cap = floorStart + kTimeCap;
        for (int i = 0; i < kPacedSends && Clock::now() < cap; ++i) {
            auto request = std::make_shared<NetworkMessageXml>(QString(), QString::fromLatin1(kEcho),
                                                               QStringLiteral("MsgTypeRequest"), QString());
            request->addPayload(QStringLiteral("session"), QStringLiteral("sessionID"));
            request->addPayloadRaw(stampedPayload(), QStringLiteral("contentMsgStr"));
            auto reply = std::make_shared<NetworkMessageXml>();
            const Clock::time_point sentAt = Clock::now();
            failures += channel->sendRequest(request, reply) ? 0 : 1;
            roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
        }
        const double floorSeconds = std::chrono::duration<double>(Clock::now() - floorStart).count();
        const double floorPerSecond = double(roundTrips.size()) / floorSeconds;
        const double p99 = percentile(paced.delays, 0.99);

        state.SetIterationTime(double(paced.delays.size()) / std::max(1.0, paced.deliveriesPerSecond));
        state.counters["delay_p50_ms"] = percentile(paced.delays, 0.50);
        state.counters["delay_p99_ms"] = p99;
        state.counters["floor_per_s"] = floorPerSecond;
        state.counters["floor_p50_ms"] = percentile(roundTrips, 0.50);
        state.counters["floor_p99_ms"] = percentile(roundTrips, 0.99);
        state.counters["p50_to_floor_p50"] = percentile(paced.delays, 0.50) / std::max(1e-9, percentile(roundTrips, 0.50));
        state.counters["burst_deliveries_per_s"] = burst.deliveriesPerSecond;
        state.counters["burst_sends_per_s"] = burst.sendsPerSecond;
        state.counters["burst_sends_to_floor"] = burst.sendsPerSecond / floorPerSecond;
        state.counters["burst_delay_p50_ms"] = percentile(burst.delays, 0.50);
        state.counters["burst_delay_p99_ms"] = percentile(burst.delays, 0.99);
        state.counters["lost"] = double(paced.lost + burst.lost);
        state.counters["failures"] = failures;
    }
    sender->stopSender();
}
BENCHMARK(OneWayMessages)->Arg(1)->Arg(10)->Arg(kReceivers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tavmesh::bench::runBenchmarks(argc, argv, {}, [](const tavmesh::bench::AimReporter& reporter) {
        const auto one = reporter.counter("OneWayMessages/1", "delay_p99_ms");
        const auto many = reporter.counter("OneWayMessages/" + std::to_string(kReceivers), "delay_p99_ms");
        tavmesh::bench::AimReporter::atMost(
            "delivery-p99-" + std::to_string(kReceivers) + "-receivers",
            one && many && *one > 0 ? std::optional<double>(*many / *one) : std::nullopt, kAimP99Factor, "x",
            "the one-receiver p99");
    });
}
