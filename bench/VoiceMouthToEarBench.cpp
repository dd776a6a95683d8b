// Mouth to ear on loopback: a room of three voice managers in one process, one talking, from the
// frame cut on the talker's microphone (handed to the voice manager as the capture queue does,
// every 20 ms) to its bytes in each listener's playback buffer, through tavmesh-server's streaming
// proxy and, in the same run, through the minimal relay of the same wire (bench/MinimalRelay.h).
// Reports p50 and p99 of the delay and the CPU the room's three clients use per talking client
// (getrusage of a measuring process that holds only the clients), with the aims: through the
// server p50 under 1 ms and p99 under 5 ms, each within 1.5 times the relay's.
// TAVMESH_VOICE_FRAMES sets the frames sent per run (default 500, 10 s).
#include "app/model/StreamingManager.h"
#include "bench/MinimalRelay.h"
#include "bench/ProxyProcess.h"
#include "core/TAVURL.h"
#include "core/Tavmesh.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeNaming.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace audio = tavmesh::platform::audio;

constexpr auto kLogin = "bench-user";
constexpr auto kPassword = "bench-password";
// Must match the ear names in measure(): managers[0] is the talker and listener e is managers[e +
// 1]. It also sets the expected total, so 500 frames make 1000 deliveries.
constexpr int kListeners = 2;
// The server's threads, and so the relay's.
constexpr int kProxyThreads = 4;

// A sound device that runs and does nothing: the listeners' playback buffers are what is measured.
class QuietBackend : public audio::AudioBackend {
public:
    bool start(audio::Direction d, audio::AudioIO*) override {
        direction_ = d;
        return true;
    }
    void stop() override { direction_ = audio::Direction::None; }
    audio::Direction direction() const override { return direction_; }
    QString lastError() const override { return {}; }
    void playSound(const audio::Sound*) override {}

private:
    audio::Direction direction_ = audio::Direction::None;
};

struct NoCallback : sondrel::RoomCallback {
    void userAskToJoinRomm(const QString&) override {}
    void userJoinRoom() override {}
    void userLeftRoom() override {}
    void userCloseRoom() override {}
    void userRejectFromRoom(const QString&) override {}
    void receivingData(bool, const QString&) override {}
    void roomChangeProperty(int, bool) override {}
};

// Turns the manager's connectSelf() call into a flag that measure() can poll before any talk is
// sent; it is atomic so that it may be set on another thread than the polling one.
struct UpRoom : sondrel::VoiceRoom {
    std::atomic<bool> up{false};
    void connectSelf() override { up = true; }
};

// RUSAGE_SELF sums user and system time over the threads of this process alone, so a proxy running
// as a separate process is not counted. 1 s user plus 250000 us system gives 1.25.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString memberOf(const QString& user) {
    return QStringLiteral("tavurl://bench:%1@example.org/sondrel/room/localReceiver/").arg(user);
}

// The measuring process: the room against the proxy at that address; prints
// "result <p50 ms> <p99 ms> <cpu ms per s> <delivered> <expected> <in order>".
int measure(const QString& proxy, int frames) {
    tavmesh::test::NamingInstall naming(std::make_shared<tavmesh::test::FakeNaming>());
    QString repository = proxy;
    repository.replace(QRegularExpression(QStringLiteral("/proxy$")), QStringLiteral("/repository"));
    if (!tavmesh::Tavmesh::instance()->startWithLogin(kLogin, kPassword, QStringLiteral("bench"), proxy, repository,
                                                      QString(), 2, 2, tavmesh::CommunicationMode::create(3))) {
        std::printf("start failed\n");
        return 1;
    }
    auto endpoints = sondrel::StreamingManager::defaultEndpoints();
    endpoints.audio = [] { return std::make_unique<QuietBackend>(); };
    const auto callback = std::make_shared<NoCallback>();
    const QStringList users{"talker", "ear1", "ear2"};
    std::vector<std::shared_ptr<UpRoom>> rooms;
    std::vector<std::shared_ptr<sondrel::StreamingManager>> managers;
    QStringList members;
    // The list is completed before any manager exists, because each one is handed the whole
    // membership, itself included.
    for (const QString& user : users) {
        members.append(memberOf(user));
    }
    for (const QString& user : users) {
        rooms.push_back(std::make_shared<UpRoom>());
        managers.push_back(sondrel::StreamingManager::create(QStringLiteral("room"),
                                                             {QStringLiteral("bench"), user, "example.org"}, callback,
                                                             rooms.back(), endpoints));
        managers.back()->setIsSpeaker(true);
        managers.back()->setRoomMembers(members);
        managers.back()->launchTheReceiver();
    }
    // The talker gets its destinations only once the three rooms have reported up; otherwise early
    // frames could go out before a listener is ready and count as lost.
    if (!tavmesh::test::waitUntil([&] { return std::all_of(rooms.begin(), rooms.end(), [](auto& r) { return r->up.load(); }); },
                                  20s)) {
        std::printf("receivers not up\n");
        return 1;
    }
    QList<std::shared_ptr<tavmesh::TAVURL>> ears{tavmesh::TAVURL::create(memberOf("ear1")),
                                                 tavmesh::TAVURL::create(memberOf("ear2"))};
    if (!managers[0]->addReceivers(ears)) {
        std::printf("destinations refused\n");
        return 1;
    }
    // Send times indexed by frame number, sized once so that the capture thread and the observers
    // never see it reallocate. The mutex guards the entries, the delays and the order state.
    std::vector<Clock::time_point> cut(static_cast<std::size_t>(frames));
    std::mutex mutex;
    std::vector<double> delaysMs;
    // Highest position per listener; -1 lets frame 0 pass the "greater than the last" test.
    std::vector<int> last(kListeners, -1);
    bool inOrder = true;
    std::atomic<int> delivered{0};
    for (int e = 0; e < kListeners; ++e) {
        // e is captured by value since the loop variable is gone when frames arrive; the rest are
        // references to locals of measure(), which is why the managers are stopped before it
        // returns.
        managers[std::size_t(e + 1)]->audioUnit().setReceivedObserver([&, e](const QByteArray& data) {
            // Read before taking the lock, so that waiting for the other listener or the capture
            // thread does not add to the delay.
            const auto now = Clock::now();
            if (data.size() < 4) {
                return;
            }
            // The first four bytes carry the frame number the capture thread wrote. Filler bytes
            // read as a number, 0xd5d5d5d5, turn negative as an int and are dropped by the range
            // check.
            const int k = int(qFromBigEndian<quint32>(data.constData()));
            if (k < 0 || k >= frames) {
                return;
            }
            std::lock_guard lock(mutex);
            delaysMs.push_back(std::chrono::duration<double, std::milli>(now - cut[std::size_t(k)]).count());
            // A repeated or older number clears the flag for good, while a gap does not: 3 then 5
            // is in order, 5 then 5 is not. Gaps show in the delivered count instead.
            inOrder = inOrder && k > last[std::size_t(e)];
            last[std::size_t(e)] = k;
            ++delivered;
        });
    }
    // A warm-up burst, then the measured one.
    const double cpuStart = cpuSeconds();
    const auto started = Clock::now();
    // Frames are paced on a thread of their own, leaving this one free to wait for the deliveries.
    std::thread capture([&] {
        auto next = Clock::now();
        for (int k = 0; k < frames; ++k) {
            QByteArray frame(160, char(0xd5));
            qToBigEndian(quint32(k), frame.data());
            {
                // Stamped before the hand-over, as a listener may have the frame before
                // microphoneDidReceiveData() returns. The lock is released first so that observers
                // are not held up during the send.
                std::lock_guard lock(mutex);
                cut[std::size_t(k)] = Clock::now();
            }
            managers[0]->microphoneDidReceiveData(frame);
            // The deadline advances by a fixed step rather than from the present time, so send
            // time does not accumulate: after a 3 ms send the thread sleeps about 17 ms, and after
            // a late one it catches up.
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    // The result is not checked, because a timeout simply leaves delivered below expected in the
    // report. With 500 frames the limit is 13 s: 10 s of talk and 3 s for stragglers.
    tavmesh::test::waitUntil([&] { return delivered.load() >= frames * kListeners; },
                             std::chrono::milliseconds(frames * 20 + 3000));
    capture.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::sort(delaysMs.begin(), delaysMs.end());
    // Takes the sorted entry at the fraction times the count: of 1000 delays, 0.5 picks index 500
    // and 0.99 index 990. The index is capped at the last entry, and no delays at all give 0.
    auto pct = [&](double f) {
        return delaysMs.empty() ? 0.0 : delaysMs[std::min(delaysMs.size() - 1, std::size_t(f * double(delaysMs.size())))];
    };
    // runMeasure() accepts exactly seven fields separated by single spaces, so the two must change
    // together. CPU is scaled to ms per second of wall time: 0.5 s used over 10 s prints 50.
    std::printf("result %.4f %.4f %.3f %d %d %d\n", pct(0.5), pct(0.99), cpu / seconds * 1000.0, delivered.load(),
                frames * kListeners, inOrder ? 1 : 0);
    std::fflush(stdout);
    for (auto& m : managers) {
        m->stop();
    }
    tavmesh::Tavmesh::stop();
    return 0;
}

struct Row {
    bool ok = false;
    double p50 = 0, p99 = 0, cpu = 0;
    int delivered = 0, expected = 0;
    bool inOrder = false;
};

// Runs this program again with --measure, so each proxy is measured by a fresh process whose CPU
// figure starts clean. The wait allows 60 s beyond the talk, 70 s for 500 frames; without a result
// line the row keeps ok false.
Row runMeasure(quint16 port, int frames) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--measure"), QStringLiteral("http://127.0.0.1:%1/proxy").arg(port), QString::number(frames)});
    child.waitForFinished(frames * 20 + 60000);
    Row row;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 7 && f[0] == "result") {
            row = {true, f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toInt(), f[5].toInt(), f[6] == "1"};
        } else if (!line.isEmpty()) {
            // Goes to stderr so that the child's other messages, such as a failed start, stay out
            // of the table on stdout.
            std::fprintf(stderr, "measure: %s\n", line.constData());
        }
    }
    return row;
}

} // namespace

// One program in three roles: the relay child, the measuring child, and with neither argument the
// parent that starts both proxies and prints the table.
int main(int argc, char** argv) {
    if (argc > 1 && QByteArray(argv[1]) == "--minimal-relay") {
        tavmesh::bench::voice::MinimalRelay relay(argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 1);
        std::printf("Minimal relay, HTTP port %d\n", relay.port());
        // Piped stdout is buffered in blocks, so without the flush the port line could stay unseen
        // while run() goes on.
        std::fflush(stdout);
        relay.run();
        return 0;
    }
    QCoreApplication app(argc, argv);
    tavmesh::platform::LogSink::setWriter([](const QString&) {});
    if (argc == 4 && QByteArray(argv[1]) == "--measure") {
        return measure(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    bool ok = false;
    const int envFrames = qEnvironmentVariableIntValue("TAVMESH_VOICE_FRAMES", &ok);
    // An unset, unreadable, zero or negative setting falls back to 500.
    const int frames = ok && envFrames > 0 ? envFrames : 500;

#ifndef TAVMESH_SERVER_PROGRAM
    std::fprintf(stderr, "built without tavmesh-server\n");
    return 1;
#else
    tavmesh::bench::ProxyProcess server;
    tavmesh::bench::ProxyProcess relay;
    if (!server.startServer(QStringLiteral(TAVMESH_SERVER_PROGRAM), QString::fromLatin1(kLogin),
                            QString::fromLatin1(kPassword), kProxyThreads) ||
        !relay.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--minimal-relay"), QString::number(kProxyThreads)})) {
        std::fprintf(stderr, "the server or the relay did not start\n");
        return 1;
    }
    // The runs follow one another, so the two measuring processes never compete for the processor.
    const Row viaServer = runMeasure(server.port(), frames);
    const Row viaRelay = runMeasure(relay.port(), frames);
    std::printf("%-14s | %8s | %8s | %14s | %9s | %8s\n", "proxy", "p50 ms", "p99 ms", "CPU ms/s/talker",
                "delivered", "in order");
    for (auto [name, r] : {std::pair{"tavmesh-server", viaServer}, std::pair{"minimal relay", viaRelay}}) {
        std::printf("%-14s | %8.3f | %8.3f | %14.2f | %4d/%-4d | %8s\n", name, r.p50, r.p99, r.cpu, r.delivered,
                    r.expected, r.ok ? (r.inOrder ? "yes" : "NO") : "failed");
    }
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    // ok is tested as well because a failed row holds zeros, which would otherwise pass as under 1
    // ms.
    std::printf("aim p50 through the server: %.3f ms vs 1 ms -> %s\n", viaServer.p50,
                verdict(viaServer.ok && viaServer.p50 < 1.0));
    std::printf("aim p99 through the server: %.3f ms vs 5 ms -> %s\n", viaServer.p99,
                verdict(viaServer.ok && viaServer.p99 < 5.0));
    // The verdict multiplies instead of dividing, so a relay figure of 0 needs no special case
    // there. Server 0.6 ms against relay 0.45 ms prints 1.33x and is met, as 0.6 is below 0.675.
    std::printf("aim p50 vs relay: %.2fx vs 1.5x -> %s\n", viaRelay.p50 > 0 ? viaServer.p50 / viaRelay.p50 : 0.0,
                verdict(viaServer.ok && viaRelay.ok && viaServer.p50 <= 1.5 * viaRelay.p50));
    std::printf("aim p99 vs relay: %.2fx vs 1.5x -> %s\n", viaRelay.p99 > 0 ? viaServer.p99 / viaRelay.p99 : 0.0,
                verdict(viaServer.ok && viaRelay.ok && viaServer.p99 <= 1.5 * viaRelay.p99));
    // A missed aim is reported in the text alone; the exit code is still 0.
    return 0;
#endif
}
