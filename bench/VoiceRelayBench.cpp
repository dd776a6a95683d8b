// The voice path through the streaming proxy under a voice-shaped load: N rooms of five, in each one
// talker sending a 172-byte RTP packet (12-byte header, 160 bytes of A-law) every 20 ms in the
// message the streaming upload sends, and four members receiving it; N = 10, 100, 1000 (or the list
// in TAVMESH_VOICE_ROOMS). Measured for tavmesh-server, run as a child process, and in the same run
// for a minimal relay of the same frames (bench/MinimalRelay.h): the delay from send to delivery
// (p50, p99), frames lost, and the proxy's CPU per stream (per talker and second of talk; the child's
// whole run from getrusage once it has ended, setup included), with the ratio of the two, and the
// cores the proxy took during the measured talk alone (user and system, from /proc); beside them
// the client's own lag (how late its talkers' packets left, p99): a delay near it was set by
// the client's loops, not by the proxy. The relay runs on as many threads as the server. Aims: p99
// at most 1.5 times the relay's at every N and under 10 ms at N = 1000; at N = 100 p50 under 2 ms,
// nothing lost, CPU per stream at most twice the minimal relay's.
#include "bench/MinimalRelay.h"
#include "bench/ProxyProcess.h"
#include "bench/VoiceLoad.h"
#include "platform/log/LogSink.h"

#include <QCoreApplication>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace tavmesh::bench::voice;
using tavmesh::bench::ProxyProcess;
using namespace std::chrono_literals;

constexpr auto kLogin = "bench-user";
constexpr auto kPassword = "bench-password";
constexpr int kClientThreads = 4;
// The server's threads, and so the relay's.
constexpr int kProxyThreads = 4;

std::chrono::milliseconds envMs(const char* name, std::chrono::milliseconds fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? std::chrono::milliseconds(value) : fallback;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// User and system CPU of the ended children so far, in seconds.
double childrenCpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0) {
        return 0;
    }
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A proxy as a child process: tavmesh-server, or this program as the minimal relay.
class Proxy : public ProxyProcess {
public:
    bool start(bool minimal) {
        if (minimal) {
            return ProxyProcess::start(QCoreApplication::applicationFilePath(),
                                       {QStringLiteral("--minimal-relay"), QString::number(kProxyThreads)});
        }
#ifndef TAVMESH_SERVER_PROGRAM
        return false;
#else
        return startServer(QStringLiteral(TAVMESH_SERVER_PROGRAM), QString::fromLatin1(kLogin),
                           QString::fromLatin1(kPassword), kProxyThreads);
#endif
    }
};

struct Row {
    bool ok = false;
    double p50Ms = 0;
    double p99Ms = 0;
    qint64 lost = 0;
    qint64 expected = 0;
    double cpuPerStreamUs = 0; // CPU microseconds per second of talk, per talker
    double clientLagP99Ms = 0;
    // Cores taken during the measured window.
    double talkUserCores = 0;
    double talkSystemCores = 0;
};

// The p-th of the microsecond figures, in milliseconds; they are sorted here.
double percentileMs(std::vector<qint64>& us, double p) {
    if (us.empty()) {
        return 0.0;
    }
    std::sort(us.begin(), us.end());
    return double(us[std::min(us.size() - 1, std::size_t(p * double(us.size())))]) / 1000.0;
}

Row measure(bool minimal, int rooms) {
    Row row;
    const double cpuBefore = childrenCpuSeconds();
    Proxy proxy;
    if (!proxy.start(minimal)) {
        std::fprintf(stderr, "%s did not start\n", minimal ? "minimal relay" : "tavmesh-server");
        return row;
    }
    VoiceLoad load(proxy.port(), rooms, kClientThreads);
    load.login = QString::fromLatin1(kLogin);
    load.password = QString::fromLatin1(kPassword);
    if (!load.setUp()) {
        std::fprintf(stderr, "setup failed for %d rooms\n", rooms);
        return row;
    }
    const auto measured = envMs("TAVMESH_VOICE_SECONDS_MS", 10s);
    const Clock::time_point talkStart = Clock::now();
    ProxyProcess::Cpu windowStart;
    ProxyProcess::Cpu windowEnd;
    Clock::time_point windowStartedAt;
    double windowSeconds = 0;
    LoadResult result = load.run(2s, measured, 1s, [&](bool starts) {
        (starts ? windowStart : windowEnd) = proxy.cpu();
        if (starts) {
            windowStartedAt = Clock::now();
        } else {
            windowSeconds = std::chrono::duration<double>(Clock::now() - windowStartedAt).count();
        }
    });
    const double talkSeconds = std::chrono::duration<double>(Clock::now() - talkStart).count();
    load.stop();
    proxy.stop();
    const double cpu = childrenCpuSeconds() - cpuBefore;
    row.ok = true;
    row.p50Ms = percentileMs(result.delaysUs, 0.50);
    row.p99Ms = percentileMs(result.delaysUs, 0.99);
    row.clientLagP99Ms = percentileMs(result.clientLagUs, 0.99);
    row.expected = result.expected;
    row.lost = result.expected - result.delivered;
    row.cpuPerStreamUs = cpu / talkSeconds / double(rooms) * 1e6;
    if (windowSeconds > 0) {
        row.talkUserCores = (windowEnd.user - windowStart.user) / windowSeconds;
        row.talkSystemCores = (windowEnd.system - windowStart.system) / windowSeconds;
    }
    return row;
}

QList<int> roomCounts() {
    QList<int> counts;
    for (const QString& part : qEnvironmentVariable("TAVMESH_VOICE_ROOMS", QStringLiteral("10,100,1000")).split(',')) {
        if (part.toInt() > 0) {
            counts.append(part.toInt());
        }
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    raiseOpenFileLimit();
    if (argc > 1 && QByteArray(argv[1]) == "--minimal-relay") {
        MinimalRelay relay(argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 1);
        std::printf("Minimal relay, HTTP port %d\n", relay.port());
        std::fflush(stdout);
        relay.run();
        return 0;
    }
    QCoreApplication app(argc, argv);
    tavmesh::platform::LogSink::setWriter([](const QString&) {});
    std::printf("%6s | %-14s | %9s | %9s | %12s | %16s | %17s | %17s\n", "rooms", "proxy", "p50 ms", "p99 ms",
                "lost", "CPU us/s/stream", "talk cores usr+sys", "client lag p99 ms");
    QList<std::pair<int, double>> ratios;
    QList<std::tuple<int, Row, Row>> rows;
    for (const int rooms : roomCounts()) {
        const Row server = measure(false, rooms);
        const Row floor = measure(true, rooms);
        for (const auto& [name, row] : {std::pair{"tavmesh-server", server}, std::pair{"minimal relay", floor}}) {
            if (!row.ok) {
                std::printf("%6d | %-14s | failed\n", rooms, name);
                continue;
            }
            std::printf("%6d | %-14s | %9.3f | %9.3f | %5lld/%-6lld | %16.1f | %8.2f+%-8.2f | %17.3f\n", rooms, name,
                        row.p50Ms, row.p99Ms, static_cast<long long>(row.lost), static_cast<long long>(row.expected),
                        row.cpuPerStreamUs, row.talkUserCores, row.talkSystemCores, row.clientLagP99Ms);
        }
        rows.append({rooms, server, floor});
        if (server.ok && floor.ok && floor.cpuPerStreamUs > 0) {
            ratios.append({rooms, server.cpuPerStreamUs / floor.cpuPerStreamUs});
        }
        std::fflush(stdout);
    }
    for (const auto& [rooms, ratio] : ratios) {
        std::printf("rooms %d: server CPU per stream = %.2f x the minimal relay's\n", rooms, ratio);
    }
    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    for (const auto& [rooms, server, floor] : rows) {
        if (!server.ok || !floor.ok) {
            std::printf("aim p99-vs-relay-%d-rooms: no figure -> missed\n", rooms);
            continue;
        }
        const double ratio = server.p99Ms / std::max(1e-6, floor.p99Ms);
        std::printf("aim p99-vs-relay-%d-rooms: %.2fx (%.2f ms) vs 1.5x the relay's p99 (%.2f ms) -> %s\n", rooms,
                    ratio, server.p99Ms, floor.p99Ms, verdict(ratio <= 1.5));
        if (rooms == 1000) {
            std::printf("aim p99-1000-rooms: %.2f ms vs 10 ms -> %s\n", server.p99Ms, verdict(server.p99Ms <= 10));
        }
        if (rooms == 100) {
            std::printf("aim p50-100-rooms: %.2f ms vs 2 ms -> %s\n", server.p50Ms, verdict(server.p50Ms < 2));
            std::printf("aim lost-100-rooms: %lld vs 0 -> %s\n", static_cast<long long>(server.lost),
                        verdict(server.lost == 0));
            const double cpu = server.cpuPerStreamUs / std::max(1e-6, floor.cpuPerStreamUs);
            std::printf("aim cpu-100-rooms: %.2fx vs 2x the relay's CPU per stream -> %s\n", cpu, verdict(cpu <= 2));
        }
    }
    return 0;
}
