// The voice path through the streaming proxy under a voice-shaped load: N rooms of five, in each one
// talker sending a 172-byte RTP packet (12-byte header, 160 bytes of A-law) every 20 ms in the
// message the streaming upload sends, and four members receiving it; N = 10, 100, 1000 (or the list
// in TAVMESH_VOICE_ROOMS). Measured for tavmesh-server, run as a child process, and in the same run
// for a minimal relay of the same frames (bench/MinimalRelay.h): the delay from send to delivery
// (p50, p99), frames lost, and the proxy's CPU per stream (per talker) from /proc, with the ratio
// of the two. Aim at N = 100: p50 under 2 ms, p99 under 10 ms, nothing lost, CPU per stream at most
// twice the minimal relay's.
#include "bench/MinimalRelay.h"
#include "bench/VoiceLoad.h"
#include "platform/log/LogSink.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace tavmesh::bench::voice;
using namespace std::chrono_literals;

constexpr auto kLogin = "bench-user";
constexpr auto kPassword = "bench-password";
constexpr int kClientThreads = 4;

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

// User and system CPU of a process so far, in seconds.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// A proxy as a child process: tavmesh-server, or this program as the minimal relay.
class Proxy {
public:
    bool start(bool minimal) {
        QStringList arguments;
        QString program;
        if (minimal) {
            program = QCoreApplication::applicationFilePath();
            arguments = {QStringLiteral("--minimal-relay")};
        } else {
#ifndef TAVMESH_SERVER_PROGRAM
            return false;
#else
            program = QStringLiteral(TAVMESH_SERVER_PROGRAM);
            const QString configPath = dir_.filePath("server.conf");
            QFile config(configPath);
            if (!config.open(QIODevice::WriteOnly)) {
                return false;
            }
            config.write(QStringLiteral("address = 127.0.0.1\nhttpPort = 0\nthreads = 4\nlogin = %1\n"
                                        "password = %2\ndataDir = %3\nlogLevel = INFO\n")
                             .arg(QString::fromLatin1(kLogin), QString::fromLatin1(kPassword), dir_.filePath("data"))
                             .toUtf8());
            config.close();
            arguments = {QStringLiteral("--config"), configPath};
#endif
        }
        const QString logPath = dir_.filePath("proxy.log");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(logPath);
        process_.start(program, arguments);
        static const QRegularExpression portLine(QStringLiteral("HTTP port (\\d+)"));
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline && process_.state() != QProcess::NotRunning && port_ == 0) {
            process_.waitForFinished(50);
            QFile log(logPath);
            if (log.open(QIODevice::ReadOnly)) {
                const auto match = portLine.match(QString::fromUtf8(log.readAll()));
                if (match.hasMatch()) {
                    port_ = quint16(match.captured(1).toUInt());
                }
            }
        }
        return port_ != 0;
    }
    ~Proxy() {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    quint16 port() const { return port_; }
    qint64 pid() const { return process_.processId(); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
};

struct Row {
    bool ok = false;
    double p50Ms = 0;
    double p99Ms = 0;
    qint64 lost = 0;
    qint64 expected = 0;
    double cpuPerStreamUs = 0; // CPU microseconds per second of talk, per talker
};

Row measure(bool minimal, int rooms) {
    Row row;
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
    double cpuStart = 0;
    double cpuEnd = 0;
    Clock::time_point windowStart;
    Clock::time_point windowEnd;
    LoadResult result = load.run(2s, measured, 1s, [&](bool starting) {
        (starting ? cpuStart : cpuEnd) = cpuSeconds(proxy.pid());
        (starting ? windowStart : windowEnd) = Clock::now();
    });
    load.stop();
    std::sort(result.delaysUs.begin(), result.delaysUs.end());
    auto percentile = [&](double p) {
        if (result.delaysUs.empty()) {
            return 0.0;
        }
        const auto index = std::min(result.delaysUs.size() - 1, std::size_t(p * double(result.delaysUs.size())));
        return double(result.delaysUs[index]) / 1000.0;
    };
    const double seconds = std::chrono::duration<double>(windowEnd - windowStart).count();
    row.ok = true;
    row.p50Ms = percentile(0.50);
    row.p99Ms = percentile(0.99);
    row.expected = result.expected;
    row.lost = result.expected - result.delivered;
    row.cpuPerStreamUs = (cpuEnd - cpuStart) / seconds / double(rooms) * 1e6;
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
        MinimalRelay relay;
        std::printf("Minimal relay, HTTP port %d\n", relay.port());
        std::fflush(stdout);
        relay.run();
        return 0;
    }
    QCoreApplication app(argc, argv);
    tavmesh::platform::LogSink::setWriter([](const QString&) {});
    std::printf("%6s | %-14s | %9s | %9s | %12s | %16s\n", "rooms", "proxy", "p50 ms", "p99 ms", "lost",
                "CPU us/s/stream");
    QList<std::pair<int, double>> ratios;
    for (const int rooms : roomCounts()) {
        const Row server = measure(false, rooms);
        const Row floor = measure(true, rooms);
        for (const auto& [name, row] : {std::pair{"tavmesh-server", server}, std::pair{"minimal relay", floor}}) {
            if (!row.ok) {
                std::printf("%6d | %-14s | failed\n", rooms, name);
                continue;
            }
            std::printf("%6d | %-14s | %9.3f | %9.3f | %5lld/%-6lld | %16.1f\n", rooms, name, row.p50Ms, row.p99Ms,
                        static_cast<long long>(row.lost), static_cast<long long>(row.expected), row.cpuPerStreamUs);
        }
        if (server.ok && floor.ok && floor.cpuPerStreamUs > 0) {
            ratios.append({rooms, server.cpuPerStreamUs / floor.cpuPerStreamUs});
        }
        std::fflush(stdout);
    }
    for (const auto& [rooms, ratio] : ratios) {
        std::printf("rooms %d: server CPU per stream = %.2f x the minimal relay's\n", rooms, ratio);
    }
    return 0;
}
