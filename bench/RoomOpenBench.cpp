// From sign-in to being in a room, on loopback through an in-process tavmesh-server over HTTPS:
// each run is a member process of its own (the end-to-end tests' room peer) timed from its
// "signin" command (the middleware's start with the login) to its own admission coming back: an
// owner in its new room (its own announcement delivered, so its event receiver is up), and a
// joiner admitted into an open and into a private room by an owner whose driver answers at once.
// 50 runs each; p50 and p99. The floor, in the same run: as many bare HTTPS exchanges (libcurl,
// one kept connection) as a sign-in to a room makes requests.
#include "bench/BenchServer.h"

#ifdef TAVMESH_ROOM_PEER

#include "bench/RoomPeerProcess.h"
#include "server/ServerServices.h"
#include "server/proxy/ProxyService.h"

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tavmesh::bench::percentile;
using tavmesh::bench::RoomPeerProcess;

constexpr int kRuns = 50;
// The servlet requests of an owner's sign-in to its new room: the logins at the repository, broker
// and proxy, the receiver's start, its address's registration and its poll, the topic's
// registration and subscription, the room's lookup and write, and its announcement.
constexpr int kFloorExchanges = 11;
constexpr double kOwnerBound = 100;
constexpr double kJoinerBound = 150;

struct Figures {
    std::vector<double> sorted;
    int failures = 0;
    double p50() const { return percentile(sorted, 0.5); }
    double p99() const { return percentile(sorted, 0.99); }
};

class Bench {
public:
    bool setUp() {
        const QString resources = dir_.filePath("resources");
        server_ = tavmesh::bench::createRoomServer(resources, &config_);
        if (!server_) {
            return false;
        }
        tavmesh::server::ServerServices::Options options;
        options.proxy.receivers.pollDuration = std::chrono::milliseconds(2000);
        if (!tavmesh::server::ServerServices::install(*server_, config_, options).proxy || !server_->start()) {
            return false;
        }
        base_ = QStringLiteral("https://localhost:%1/").arg(server_->httpsPort());
        return tavmesh::bench::writeRoomSettings(resources, base_, config_);
    }

    // Owners: each run a new member creating a new room.
    Figures owners() {
        Figures figures;
        for (int run = 0; run < kRuns; ++run) {
            const auto peer = member(QStringLiteral("owner%1").arg(run));
            const auto start = Clock::now();
            peer->send(QStringLiteral("signin owner%1 dev-o%1\nopen own%1").arg(run));
            record(figures, start, peer->waitFor("callback join"));
        }
        return finish(figures);
    }

    // Joiners: one owner, admitting at once, opens a room per run; each run a new joiner.
    Figures joiners(bool privateRoom) {
        Figures figures;
        const auto ownerPeer = member(privateRoom ? "keeper" : "host");
        RoomPeerProcess& owner = *ownerPeer;
        owner.send(QStringLiteral("answer admit\nsignin %1 dev-%1").arg(privateRoom ? "keeper" : "host"));
        if (!owner.waitFor("signed in")) {
            figures.failures = kRuns;
            return figures;
        }
        for (int run = 0; run < kRuns; ++run) {
            const QString room = QStringLiteral("%1%2").arg(privateRoom ? "private" : "open").arg(run);
            owner.send("open " + room);
            if (!owner.waitForAll({QStringLiteral("opened owner"), QStringLiteral("callback join")})) {
                ++figures.failures;
                continue;
            }
            if (!privateRoom) {
                owner.send("private 0");
                owner.waitFor("private");
            }
            {
                const QString name = QStringLiteral("joiner%1%2").arg(privateRoom ? "p" : "o").arg(run);
                const auto joiner = member(name);
                const auto start = Clock::now();
                joiner->send(QStringLiteral("signin %1 dev-%1\nopen %2").arg(name, room));
                record(figures, start, joiner->waitFor("callback join"));
            }
            owner.send("leave");
            owner.waitFor("left");
        }
        return finish(figures);
    }

    // kFloorExchanges password logins in a row on one kept HTTPS connection of bare libcurl.
    Figures floor() {
        Figures figures;
        const QByteArray body = QStringLiteral("<NetworkMessage><id>REQID_1</id><type>MsgTypeRequest</type>"
                                               "<operation>StartSessionLogin</operation>"
                                               "<msgElement key=\"userID\">%1</msgElement>"
                                               "<msgElement key=\"passwd\">%2</msgElement></NetworkMessage>")
                                    .arg(config_.login, config_.password)
                                    .toUtf8();
        const QByteArray url = (base_ + "repository").toUtf8();
        const QByteArray ca = dir_.filePath("resources/BrenhavenCA.pem").toUtf8();
        for (int run = 0; run < kRuns; ++run) {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.constData());
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) {
                return size * count;
            });
            const auto start = Clock::now();
            bool ok = true;
            for (int i = 0; i < kFloorExchanges && ok; ++i) {
                ok = curl_easy_perform(curl) == CURLE_OK;
            }
            record(figures, start, ok);
            curl_easy_cleanup(curl);
        }
        return finish(figures);
    }

private:
    std::unique_ptr<RoomPeerProcess> member(const QString& name) {
        auto peer = std::make_unique<RoomPeerProcess>(dir_.filePath("resources"), dir_.filePath("support/" + name));
        peer->waitFor("ready");
        return peer;
    }
    static void record(Figures& figures, Clock::time_point start, bool ok) {
        if (!ok) {
            ++figures.failures;
            return;
        }
        figures.sorted.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    static Figures finish(Figures figures) {
        std::sort(figures.sorted.begin(), figures.sorted.end());
        return figures;
    }
    QTemporaryDir dir_;
    tavmesh::server::ServerConfig config_;
    std::unique_ptr<tavmesh::server::TavmeshServer> server_;
    QString base_;
};

void report(const char* name, const Figures& figures, const Figures& floor) {
    std::printf("%-16s p50 %7.1f ms  p99 %7.1f ms  (%zu runs, %d failed)  p50 %.1fx the floor\n", name,
                figures.p50(), figures.p99(), figures.sorted.size(), figures.failures,
                floor.p50() > 0 ? figures.p50() / floor.p50() : 0.0);
}

void aim(const char* name, const Figures& figures, double bound) {
    const bool met = figures.failures == 0 && !figures.sorted.empty() && figures.p99() < bound;
    std::printf("aim %s: %.1f ms vs %.0f ms -> %s\n", name, figures.p99(), bound, met ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tavmesh::platform::LogSink::setWriter([](const QString&) {});
    Bench bench;
    if (!bench.setUp()) {
        std::printf("the server did not start\n");
        return 1;
    }
    const Figures floor = bench.floor();
    const Figures owners = bench.owners();
    const Figures open = bench.joiners(false);
    const Figures closed = bench.joiners(true);
    std::printf("floor: %d bare HTTPS exchanges p50 %.1f ms p99 %.1f ms\n", kFloorExchanges, floor.p50(),
                floor.p99());
    report("owner", owners, floor);
    report("joiner, open", open, floor);
    report("joiner, private", closed, floor);
    aim("owner-p99", owners, kOwnerBound);
    aim("joiner-open-p99", open, kJoinerBound);
    aim("joiner-private-p99", closed, kJoinerBound);
    return 0;
}

#else

#include <cstdio>

int main() {
    std::printf("the room peer is not built: no application model\n");
    return 0;
}

#endif
