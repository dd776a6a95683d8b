// Registrations and discoveries per second against an in-process repository over HTTPS on
// loopback, with 10 000 entries in the store (kept in its SQLite file as the program keeps it), from 1 and from 32 client threads. Each request is a
// full client request: the repository client's message, the servlet channel, the certificate check
// and the reply's decoding. The floor, in the same run: a bare Beast echo with the server's
// certificate on as many threads as the server's pool, posted a body of a request's size from as
// many bare libcurl clients, each on one kept connection (bench/BeastEcho.h). Aim: requests per
// second at least half the floor's exchanges per second. Bounded: a fixed number of requests in all
// and a time cap per run.
#include "bench/BeastEcho.h"
#include "bench/BenchServer.h"
#include "core/Tavmesh.h"
#include "discovery/NetDiscoveryRemote.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/repository/RepositoryService.h"
#include "server/store/SqliteRepositoryStore.h"

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavmesh;

using bench::kLogin;
using bench::kPassword;
constexpr auto kStore = "UserStore";
constexpr int kEntries = 10000;
constexpr int kTotalRequests = 12800;
constexpr auto kTimeCap = std::chrono::seconds(30);
// About the size of a registration or discovery of the rooms below as the client writes it.
constexpr qsizetype kRequestBytes = 900;

std::shared_ptr<ResourceDescription> room(const QString& uid, const QString& name, qint32 version) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(QStringLiteral("tav://owner@bench"));
    description->setVersion(version);
    for (int m = 0; m < 4; ++m) {
        description->addParam(
            ResourceParam::create(QStringLiteral("member"), QStringLiteral("tav://member%1@bench").arg(m)),
            false);
    }
    return description;
}

// The server with a filled store, and the middleware logged in to it, made once for the program.
class RepositoryServer {
public:
    static RepositoryServer& shared() {
        static RepositoryServer server;
        return server;
    }
    bool ok() const { return server_ != nullptr && !sessionId_.isEmpty(); }
    QString url() const { return bench::repositoryUrl(server_.get()); }
    QString folder() const { return dir_.path(); }

private:
    RepositoryServer() {
        auto server = bench::createServer(dir_.path());
        if (!server) {
            return;
        }
        // Every entry is one login's: its share is not what is measured.
        server::MemoryRepositoryLimits limits;
        limits.maxBytesPerUser = limits.maxBytes;
        auto store = server::SqliteRepositoryStore::open(
            QDir(dir_.path()).filePath(QString::fromLatin1(server::SqliteRepositoryStore::kFileName)),
            std::make_shared<server::MemoryRepositoryStore>(server::MemoryRepositoryStore::Clock(), limits));
        for (int i = 0; i < kEntries; ++i) {
            store->registerEntry(QString::fromLatin1(kStore),
                                 room(QStringLiteral("uid_%1").arg(i), QStringLiteral("room%1").arg(i), 0),
                                 QString::fromLatin1(kLogin), std::chrono::hours(1), false);
        }
        server::RepositoryService::install(std::make_shared<server::RepositoryService>(store),
                                           *server->repository());
        if (!server->start()) {
            return;
        }
        server_ = std::move(server);
        // The clients log in through the middleware's authentication manager, as the program does.
        auto facade = Tavmesh::instance();
        if (facade->startWithLogin(QString::fromLatin1(kLogin), QString::fromLatin1(kPassword),
                                   QStringLiteral("bench-device"), url(), url(), QString(), 2, 2, nullptr)) {
            if (const auto authentication = facade->authenticationManager()) {
                sessionId_ = authentication->getSessionIDForService(url());
            }
        }
    }

    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
    QString sessionId_;
};

enum class Operation { Register, Discover };

void run(benchmark::State& state, Operation operation) {
    RepositoryServer& server = RepositoryServer::shared();
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    const int clients = int(state.range(0));
    const int perClient = kTotalRequests / clients;
    const QString url = server.url();
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::atomic<qint64> clientCpuUs{0};
    for (auto _ : state) {
        const Clock::time_point cap = Clock::now() + kTimeCap;
        const Clock::time_point start = Clock::now();
        bench::runOnThreads(clients, [&](int t) {
            const double cpuStart = bench::threadCpuMicroseconds();
            NetDiscoveryRemote remote;
            remote.setRemoteRepositoryURL(url);
            for (int i = 0; i < perClient && Clock::now() < cap; ++i) {
                bool ok = false;
                if (operation == Operation::Register) {
                    // Each client renews its own few rooms: the store stays near its size.
                    const QString uid = QStringLiteral("bench_%1_%2").arg(t).arg(i % 16);
                    ok = !remote.registerInStore(QString::fromLatin1(kStore), room(uid, uid, i), 120, false)
                              .isNull();
                } else {
                    auto request = ResourceDescription::create();
                    request->setResName(QStringLiteral("room%1").arg((qint64(t) * 7919 + qint64(i) * 104729) % kEntries));
                    const auto found = remote.discoverInStore(QString::fromLatin1(kStore), request);
                    ok = found && found->size() == 1;
                }
                ++(ok ? done : failures);
            }
            clientCpuUs += qint64(bench::threadCpuMicroseconds() - cpuStart);
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["requests"] = double(done.load());
        state.counters["failures"] = double(failures.load());
        state.counters["requests_per_s"] = double(done.load()) / seconds;
        // What the client's own threads spent per request, beside the bare clients' per exchange.
        state.counters["client_cpu_us"] = done.load() > 0 ? double(clientCpuUs.load()) / done.load() : 0;

        // The floor: as many exchanges of a body of a request's size with a bare echo.
        const QByteArray body(kRequestBytes, 'x');
        // On as many threads as the server's pool, as the server serves its connections.
        const bench::BeastEcho echo(server.folder(), bench::kServerThreads);
        const auto floor = echo.run(clients, perClient, body, std::chrono::duration_cast<std::chrono::seconds>(kTimeCap));
        state.counters["floor_per_s"] = floor.perSecond;
        state.counters["floor_failures"] = double(floor.failures);
        state.counters["floor_client_cpu_us"] = floor.clientCpuUs;
        state.counters["per_s_to_floor"] =
            floor.perSecond > 0 ? state.counters["requests_per_s"] / floor.perSecond : 0;
    }
}

void Registrations(benchmark::State& state) {
    run(state, Operation::Register);
}
void Discoveries(benchmark::State& state) {
    run(state, Operation::Discover);
}
BENCHMARK(Registrations)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Discoveries)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv, {}, [](const bench::AimReporter& reporter) {
        for (const char* run : {"Registrations/1", "Registrations/32",
                                "Discoveries/1", "Discoveries/32"}) {
            bench::AimReporter::atLeast(std::string("requests-vs-echo ") + run,
                                        reporter.counter(run, "per_s_to_floor"), 0.5, "x",
                                        "the echo's exchanges per second");
        }
    });
}
