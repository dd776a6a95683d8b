// How soon talk is heard again after tavmesh-server is killed mid-talk and started again on its
// port over the same data folder, and how far behind the talker the listener is then: an owner
// and a member in a room, each a room peer process on the fake sound device, the owner holding the
// talk button throughout. Each run stops the server, waits a second (then, in a second series,
// 8 s), starts it again and times from its start to the member's "receiving" of the owner coming
// back; 2 s after the return it reads from the member's recording how far its speaker is behind
// the owner's microphone (the owner says a sweep that repeats every 5 s, tests/support/TalkDelay.h).
// The floors, in the same run: the owner's press to the member hearing it on a server that stays
// up (a stream started and its first packet played), what a restart would cost were it free; and
// the member's delay behind the owner before any outage. Aims: heard again within 10 s of the
// server's return, and within 2 s after the long outage (what a press 2 s after the return would
// otherwise lose); 2 s after every return, behind the owner by no more than 0.2 s beyond the delay
// before the outages.
#include "bench/BenchServer.h"

#ifdef TAVMESH_ROOM_PEER

#include "bench/RoomPeerProcess.h"
#include "platform/audio/WavFile.h"
#include "server/ServerServices.h"
#include "tests/support/TalkDelay.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tavmesh::bench::percentile;
using tavmesh::bench::RoomPeerProcess;

constexpr int kRuns = 5;
constexpr double kBoundMs = 10000;
constexpr int kDownMs = 1000;
// Long enough for retries at waits doubling without a cap to have grown past 3 s.
constexpr int kLongDownMs = 8000;
constexpr double kLongBoundMs = 2000;
// When the delay behind the talker is read after the return, and how much more than before any
// outage it may be.
constexpr int kBehindReadMs = 2000;
constexpr double kBehindBoundMs = 200;
constexpr int kSignalSeconds = 300;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench {
public:
    bool setUp() {
        const QString resources = dir_.filePath("resources");
        // The talk beeps of the application's own resources, before the folder stands in for them.
        QDir().mkpath(resources);
        for (const char* sound : {"comm_start", "comm_end"}) {
            const QString from = tavmesh::platform::Paths::resourcePath(QString::fromLatin1(sound), QStringLiteral("wav"));
            if (!QFile::copy(from, resources + "/" + sound + ".wav")) {
                return false;
            }
        }
        server_ = tavmesh::bench::createRoomServer(resources, &config_);
        if (!server_ || !startServices()) {
            return false;
        }
        config_.httpsPort = server_->httpsPort();
        const QString base = QStringLiteral("https://localhost:%1/").arg(config_.httpsPort);
        // Five minutes of the sweep: the owner's microphone never runs dry.
        const QVector<std::int16_t> sweep = tavmesh::test::repeatingSweep(kSignalSeconds);
        said_.resize(sweep.size());
        for (qsizetype i = 0; i < sweep.size(); ++i) {
            said_[i] = tavmesh::platform::audio::ALaw::decode(tavmesh::platform::audio::ALaw::encode(sweep[i]));
        }
        signal_ = dir_.filePath("sweep.wav");
        record_ = dir_.filePath("listener.wav");
        return tavmesh::platform::audio::WavFile::write(signal_, sweep) &&
               tavmesh::bench::writeRoomSettings(resources, base, config_);
    }

    // The owner's room with the member admitted; false when it could not be made.
    bool room() {
        QProcessEnvironment talker;
        talker.insert("TAVMESH_AUDIO_FAKE_SIGNAL", signal_);
        owner_ = member("owner", talker);
        QProcessEnvironment ear;
        ear.insert("TAVMESH_AUDIO_FAKE_RECORD", record_);
        listener_ = member("listener", ear);
        owner_->send("answer admit\nsignin owner dev-owner\nopen lobby");
        if (!owner_->waitFor("callback join")) {
            return false;
        }
        listener_->send("signin listener dev-listener\nopen lobby");
        if (!listener_->waitFor("callback join")) {
            return false;
        }
        // Until both know both: the listener is then a destination of the owner's voice.
        for (int attempt = 0; attempt < 100; ++attempt) {
            owner_->send("members");
            listener_->send("members");
            if (owner_->waitForLine("members ").count(',') == 1 && listener_->waitForLine("members ").count(',') == 1) {
                return true;
            }
            QThread::msleep(100);
        }
        return false;
    }

    // Press to heard on a server that stays up.
    std::vector<double> floor() {
        std::vector<double> figures;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = Clock::now();
            owner_->send("talk");
            if (!listener_->waitFor("callback receiving 1")) {
                return {};
            }
            figures.push_back(msSince(start));
            owner_->send("release");
            if (!listener_->waitFor("callback receiving 0")) {
                return {};
            }
        }
        std::sort(figures.begin(), figures.end());
        return figures;
    }

    // The owner holds the talk button, and the listener hears it; the listener's delay behind the
    // owner, read once the talk has gone on a while, before any outage.
    bool talk() {
        owner_->send("talk");
        if (!listener_->waitFor("callback receiving 1")) {
            return false;
        }
        QThread::msleep(kBehindReadMs);
        usualMs_ = behindMs();
        return true;
    }
    void release() { owner_->send("release"); }
    std::optional<double> usualMs() const { return usualMs_; }

    // How far behind the owner's microphone the listener's speaker is now, in ms; none when the
    // listener does not play what the owner says.
    std::optional<double> behindMs() {
        owner_->send("captured");
        const qsizetype saidSoFar = owner_->waitForLine("captured ").section(' ', 1).toLongLong() * 160;
        for (int attempt = 0; attempt < 50; ++attempt) {
            // The speaker goes on writing the file: a read that caught its header ahead is taken again.
            if (const auto heard = tavmesh::platform::audio::WavFile::read(record_)) {
                const auto seconds = tavmesh::test::secondsBehind(said_, saidSoFar, *heard);
                return seconds ? std::optional<double>(*seconds * 1000) : std::nullopt;
            }
            QThread::msleep(10);
        }
        return std::nullopt;
    }

    // The server killed, down that long and started again while the owner talks; empty when talk
    // never came back. Each run's delay behind the owner 2 s after the return goes to behind
    // (none: not heard then).
    std::vector<double> restarts(int downMs, std::vector<std::optional<double>>* behind) {
        std::vector<double> figures;
        for (int run = 0; run < kRuns; ++run) {
            server_.reset();
            services_ = {};
            if (!listener_->waitFor("callback receiving 0")) {
                return {};
            }
            QThread::msleep(downMs);
            server_ = tavmesh::server::TavmeshServer::create(config_);
            if (!server_ || !startServices()) {
                std::printf("the server did not start again on its port\n");
                return {};
            }
            const auto start = Clock::now();
            if (!listener_->waitFor("callback receiving 1", 60000)) {
                return {};
            }
            figures.push_back(msSince(start));
            QThread::msleep(static_cast<unsigned long>(std::max(0.0, kBehindReadMs - msSince(start))));
            behind->push_back(behindMs());
            QThread::msleep(1000); // heard for a while before the next cut
        }
        std::sort(figures.begin(), figures.end());
        return figures;
    }

private:
    bool startServices() {
        // As the program runs them.
        services_ = tavmesh::server::ServerServices::install(*server_, config_);
        return services_.proxy && server_->start();
    }
    std::unique_ptr<RoomPeerProcess> member(const QString& name, const QProcessEnvironment& extra) {
        QDir().mkpath(dir_.filePath("support"));
        auto peer = std::make_unique<RoomPeerProcess>(dir_.filePath("resources"), dir_.filePath("support/" + name),
                                                      extra);
        peer->waitFor("ready");
        return peer;
    }

    QTemporaryDir dir_;
    tavmesh::server::ServerConfig config_;
    std::unique_ptr<tavmesh::server::TavmeshServer> server_;
    tavmesh::server::ServerServices services_;
    QString signal_;
    QString record_;
    QVector<std::int16_t> said_;
    std::optional<double> usualMs_;
    std::unique_ptr<RoomPeerProcess> owner_;
    std::unique_ptr<RoomPeerProcess> listener_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tavmesh::platform::LogSink::setWriter([](const QString&) {});
    Bench bench;
    if (!bench.setUp() || !bench.room()) {
        std::printf("the server or the room did not start\n");
        return 1;
    }
    const std::vector<double> floor = bench.floor();
    const bool talking = !floor.empty() && bench.talk();
    std::vector<std::optional<double>> behind;
    const std::vector<double> restarts = talking ? bench.restarts(kDownMs, &behind) : std::vector<double>{};
    std::vector<std::optional<double>> longBehind;
    const std::vector<double> longRestarts =
        restarts.empty() ? std::vector<double>{} : bench.restarts(kLongDownMs, &longBehind);
    bench.release();
    if (floor.empty() || restarts.empty() || longRestarts.empty()) {
        std::printf("talk was not heard (floor %zu runs, restarts %zu runs, long %zu runs)\n", floor.size(),
                    restarts.size(), longRestarts.size());
        std::printf("aim heard-again-after-restart: none vs %.0f ms -> missed\n", kBoundMs);
        std::printf("aim heard-again-after-long-outage: none vs %.0f ms -> missed\n", kLongBoundMs);
        std::printf("aim behind-2s-after-return: none vs %.0f ms beyond the usual -> missed\n", kBehindBoundMs);
        return 0;
    }
    const double floorP50 = percentile(floor, 0.5);
    std::printf("floor: press to heard, server up: p50 %.1f ms, max %.1f ms (%zu runs)\n", floorP50, floor.back(),
                floor.size());
    std::printf("restart: server's return to heard again: p50 %.1f ms, max %.1f ms (%zu runs), p50 %.1fx the floor\n",
                percentile(restarts, 0.5), restarts.back(), restarts.size(),
                floorP50 > 0 ? percentile(restarts, 0.5) / floorP50 : 0.0);
    const bool met = restarts.size() == size_t(kRuns) && restarts.back() < kBoundMs;
    std::printf("aim heard-again-after-restart: %.1f ms vs %.0f ms -> %s\n", restarts.back(), kBoundMs,
                met ? "met" : "missed");
    std::printf("long outage (%d ms down): server's return to heard again: p50 %.1f ms, max %.1f ms (%zu runs)\n",
                kLongDownMs, percentile(longRestarts, 0.5), longRestarts.back(), longRestarts.size());
    const bool longMet = longRestarts.size() == size_t(kRuns) && longRestarts.back() < kLongBoundMs;
    std::printf("aim heard-again-after-long-outage: %.1f ms vs %.0f ms -> %s\n", longRestarts.back(), kLongBoundMs,
                longMet ? "met" : "missed");
    // The delay behind the owner 2 s after each return, against the delay before the outages.
    const std::optional<double> usual = bench.usualMs();
    bool allRead = usual.has_value();
    std::optional<double> worst; // the figure farthest from the usual one
    for (const auto& [name, series] : {std::pair{"restart", &behind}, std::pair{"long outage", &longBehind}}) {
        std::vector<double> read;
        for (const std::optional<double>& ms : *series) {
            allRead = allRead && ms.has_value();
            if (ms) {
                read.push_back(*ms);
                if (usual && (!worst || std::abs(*ms - *usual) > std::abs(*worst - *usual))) {
                    worst = *ms;
                }
            }
        }
        std::sort(read.begin(), read.end());
        if (read.empty()) {
            std::printf("%s: behind the owner %d ms after the return: not heard\n", name, kBehindReadMs);
        } else {
            std::printf("%s: behind the owner %d ms after the return: p50 %.0f ms, max %.0f ms (%zu of %zu runs heard)\n",
                        name, kBehindReadMs, percentile(read, 0.5), read.back(), read.size(), series->size());
        }
    }
    if (!allRead || !worst) {
        std::printf("aim behind-2s-after-return: not read in every run (before the outages: %s) -> missed\n",
                    usual ? "read" : "not read");
        return 0;
    }
    std::printf("aim behind-2s-after-return: %.0f ms at worst vs %.0f ms with no outage, within %.0f ms -> %s\n",
                *worst, *usual, kBehindBoundMs, std::abs(*worst - *usual) <= kBehindBoundMs ? "met" : "missed");
    return 0;
}

#else

#include <cstdio>

int main() {
    std::printf("the room peer is not built: no application model\n");
    return 0;
}

#endif
