// Password logins against an in-process reference server over HTTPS on loopback, from 1 and from 64
// threads at once. Each login is a full client login: a fresh authentication manager (so nothing is
// cached), its request through the servlet channel, the certificate check and the reply's decoding.
// The floor, in the same run: a bare Beast echo with the server's certificate, posted the body of a
// login from as many bare libcurl clients, each on one kept connection, served on as many threads
// as the server's pool, each with a loop of its own (bench/BeastEcho.h). Aim:
// logins per second at least half the floor's exchanges per second.
// Bounded: a fixed number of logins per thread and a time cap per run.
#include "bench/BeastEcho.h"
#include "bench/BenchServer.h"
#include "core/AuthenticationManager.h"

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using tavmesh::bench::kLogin;
using tavmesh::bench::kPassword;
using tavmesh::bench::percentile;
constexpr int kTotalLogins = 3200;
constexpr auto kTimeCap = std::chrono::seconds(30);

// The server and the client's trust in its generated root, made once for the program.
class LoginServer {
public:
    static LoginServer& shared() {
        static LoginServer server;
        return server;
    }
    bool ok() const { return server_ != nullptr; }
    QString url() const { return tavmesh::bench::repositoryUrl(server_.get()); }
    QString folder() const { return dir_.path(); }

private:
    LoginServer() {
        auto server = tavmesh::bench::createServer(dir_.path());
        if (server && server->start()) {
            server_ = std::move(server);
        }
    }

    QTemporaryDir dir_;
    std::unique_ptr<tavmesh::server::TavmeshServer> server_;
};

void PasswordLogins(benchmark::State& state) {
    LoginServer& server = LoginServer::shared();
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    const int connections = int(state.range(0));
    const int perThread = kTotalLogins / connections;
    const QString url = server.url();
    std::mutex mutex;
    std::vector<double> latencies;
    std::vector<double> warm; // without each thread's first login, which makes the TLS handshake
    std::atomic<int> failures{0};

    for (auto _ : state) {
        latencies.clear();
        warm.clear();
        const Clock::time_point cap = Clock::now() + kTimeCap;
        const Clock::time_point start = Clock::now();
        tavmesh::bench::runOnThreads(connections, [&](int) {
            std::vector<double> mine;
            mine.reserve(size_t(perThread));
            for (int i = 0; i < perThread && Clock::now() < cap; ++i) {
                const Clock::time_point begin = Clock::now();
                tavmesh::AuthenticationManager manager;
                manager.setUserLogin(QString::fromLatin1(kLogin));
                manager.setUserPassword(QString::fromLatin1(kPassword));
                if (manager.getSessionIDForService(url).isEmpty()) {
                    ++failures;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            if (!mine.empty()) {
                warm.insert(warm.end(), mine.begin() + 1, mine.end());
            }
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        std::sort(latencies.begin(), latencies.end());
        state.counters["logins"] = double(latencies.size());
        state.counters["failures"] = double(failures.load());
        state.counters["logins_per_s"] = double(latencies.size()) / seconds;
        state.counters["p50_us"] = percentile(latencies, 0.50);
        state.counters["p99_us"] = percentile(latencies, 0.99);
        std::sort(warm.begin(), warm.end());
        state.counters["warm_p99_us"] = percentile(warm, 0.99);

        // The floor: the same number of exchanges of a login's body with a bare echo.
        const QByteArray body = QStringLiteral("<NetworkMessage><id>REQID_1</id><type>MsgTypeRequest</type>"
                                               "<operation>StartSessionLogin</operation>"
                                               "<msgElement key=\"userID\">%1</msgElement>"
                                               "<msgElement key=\"passwd\">%2</msgElement></NetworkMessage>")
                                    .arg(QString::fromLatin1(kLogin), QString::fromLatin1(kPassword))
                                    .toUtf8();
        // On as many threads as the server's pool, as the server serves its connections.
        const tavmesh::bench::BeastEcho echo(server.folder(), tavmesh::bench::kServerThreads);
        const auto floor = echo.run(connections, perThread, body, std::chrono::duration_cast<std::chrono::seconds>(kTimeCap));
        state.counters["floor_per_s"] = floor.perSecond;
        state.counters["floor_p99_us"] = percentile(floor.latenciesUs, 0.99);
        state.counters["floor_failures"] = double(floor.failures);
        state.counters["per_s_to_floor"] = floor.perSecond > 0 ? state.counters["logins_per_s"] / floor.perSecond : 0;
    }
}
BENCHMARK(PasswordLogins)->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tavmesh::bench::runBenchmarks(argc, argv, {}, [](const tavmesh::bench::AimReporter& reporter) {
        for (const char* run : {"PasswordLogins/1", "PasswordLogins/64"}) {
            tavmesh::bench::AimReporter::atLeast(std::string("logins-vs-echo ") + run,
                                                 reporter.counter(run, "per_s_to_floor"), 0.5, "x",
                                                 "the echo's exchanges per second");
        }
    });
}
