// The local network: datagrams reassembled per second (single messages, with nothing else held and
// beside a held message, and 8-fragment messages) beside a bare hash-and-join of the same datagrams
// (aim: single messages within twice the floor), and the time from a discovery request to the last of
// 1, 10 and 50 answers of peers on loopback beside a raw socket that sends the same request and
// counts the same answers.
#include "bench/BenchServer.h"
#include "discovery/BroadcastReader.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/FragmentManager.h"
#include "discovery/NetDiscoveryLocal.h"
#include "discovery/NetInfoManager.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/LanPeer.h"

#include <QHash>
#include <QtEndian>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavmesh;

namespace {

constexpr int kMessages = 512;
const QString kSource = QStringLiteral("10.0.0.2");

// kMessages messages of the given length, cut; message ids 0 .. kMessages - 1.
QList<QByteArray> datagramsOf(qsizetype length) {
    FragmentManager cutter;
    QList<QByteArray> all;
    for (int id = 0; id < kMessages; ++id) {
        all += cutter.fragmentData(QByteArray(length, char('a' + id % 26)), id);
    }
    return all;
}

// besideHeld: an incomplete message of another sender is held throughout, so that no datagram
// takes the shortcut of an empty store.
void reassemble(benchmark::State& state, qsizetype length, bool besideHeld = false) {
    const QList<QByteArray> datagrams = datagramsOf(length);
    FragmentManager manager;
    if (besideHeld) {
        manager.receiveFragment(FragmentManager::createHeaderForMsgId(1, 0, 1, 2) + "x", QStringLiteral("10.0.0.3"));
    }
    qint64 bytes = 0;
    for (auto _ : state) {
        for (const QByteArray& datagram : datagrams) {
            const FragmentManager::Arrival arrival = manager.receiveFragment(datagram, kSource);
            if (arrival.message) {
                bytes += arrival.message->size();
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * datagrams.size());
}

// The floor: each datagram copied into a hash by (id, number), and a message's payloads taken out
// and joined once its last fragment is there.
void floorReassemble(benchmark::State& state, qsizetype length) {
    const QList<QByteArray> datagrams = datagramsOf(length);
    const qint32 count = qint32((length + 999) / 1000);
    QHash<quint64, QByteArray> held;
    qint64 bytes = 0;
    for (auto _ : state) {
        for (const QByteArray& datagram : datagrams) {
            const quint32 id = qFromBigEndian<quint32>(datagram.constData());
            const quint32 number = qFromBigEndian<quint32>(datagram.constData() + 4);
            held.insert((quint64(id) << 32) | number, QByteArray(datagram.constData(), datagram.size()));
            if (number == quint32(count - 1)) {
                QByteArray whole;
                for (qint32 n = 0; n < count; ++n) {
                    const QByteArray piece = held.take((quint64(id) << 32) | quint32(n));
                    whole.append(piece.constData() + 16, piece.size() - 16);
                }
                bytes += whole.size();
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * datagrams.size());
}

void BM_ReassembleSingle(benchmark::State& state) {
    reassemble(state, 900);
}
void BM_ReassembleSingleBesideHeld(benchmark::State& state) {
    reassemble(state, 900, true);
}
void BM_FloorReassembleSingle(benchmark::State& state) {
    floorReassemble(state, 900);
}
void BM_ReassembleEight(benchmark::State& state) {
    reassemble(state, 7900);
}
void BM_FloorReassembleEight(benchmark::State& state) {
    floorReassemble(state, 7900);
}
BENCHMARK(BM_ReassembleSingle);
BENCHMARK(BM_ReassembleSingleBesideHeld);
BENCHMARK(BM_FloorReassembleSingle);
BENCHMARK(BM_ReassembleEight);
BENCHMARK(BM_FloorReassembleEight);

std::shared_ptr<ResourceDescription> anyRoom() {
    auto t = ResourceDescription::create();
    t->setResType(QStringLiteral("room"));
    return t;
}

// N peers on a port of their own, each answering with a room of its own.
struct Peers {
    explicit Peers(int count) {
        for (int i = 0; i < count; ++i) {
            auto room = ResourceDescription::create();
            room->setUid(QStringLiteral("room-%1").arg(i));
            room->setResType(QStringLiteral("room"));
            peers.push_back(std::make_unique<test::LanPeer>(port, QStringLiteral("peer-%1").arg(i)));
            peers.back()->answerWith({DiscoveryUtils::resourceToXmlString(*room)});
        }
    }
    const quint16 port = test::LanPeer::freePort();
    std::vector<std::unique_ptr<test::LanPeer>> peers;
};

const QList<platform::InterfaceAddress> kLoopbackOnly = {{"lo", "127.0.0.1", "255.0.0.0"},
                                                         {"test0", "127.0.0.2", "255.0.0.0"}};

void BM_DiscoveryToLastAnswer(benchmark::State& state) {
    const int answers = int(state.range(0));
    test::FakeInterfaces interfaces(kLoopbackOnly);
    Peers peers(answers);
    BroadcastReader::setPort(peers.port);
    auto local = NetDiscoveryLocal::create();
    for (auto _ : state) {
        const auto found = local->discoverInStore(QStringLiteral("UserStore"), {anyRoom()}, answers, 10);
        if (found.size() < answers) {
            state.SkipWithError("answers missing");
            break;
        }
    }
    local->terminate();
    NetInfoManager::terminateInstance();
}
BENCHMARK(BM_DiscoveryToLastAnswer)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same request from a raw socket, and the answers counted as their datagrams arrive.
void BM_FloorRequestToLastAnswer(benchmark::State& state) {
    const int answers = int(state.range(0));
    Peers peers(answers);
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(peers.port);
    ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to = local;
    inet_aton(test::LanPeer::kBroadcast, &to.sin_addr);
    QByteArray buffer(65536, '\0');
    int round = 0;
    for (auto _ : state) {
        NetworkMessageXml request(QStringLiteral("REQID_floor_%1").arg(++round), QStringLiteral("Discover"),
                                  QString::fromLatin1(kMsgTypeRequest), QStringLiteral("floor"));
        request.addPayload(QStringLiteral("10"), QStringLiteral("timeout"));
        request.addPayload(QStringLiteral("UserStore"), QStringLiteral("storeID"));
        request.addPayload(DiscoveryUtils::resourceToXmlString(*anyRoom()));
        const QByteArray id = request.msgID().toLatin1();
        for (const QByteArray& datagram : test::LanPeer::cut(request.encode(), round)) {
            ::sendto(sock, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        int heard = 0;
        while (heard < answers) {
            pollfd ready{sock, POLLIN, 0};
            if (::poll(&ready, 1, 10000) <= 0) {
                state.SkipWithError("answers missing");
                break;
            }
            const ssize_t got = ::recv(sock, buffer.data(), size_t(buffer.size()), 0);
            const QByteArray datagram = buffer.left(got);
            if (datagram.contains(kMsgTypeResponse) && datagram.contains(id)) {
                ++heard;
            }
        }
    }
    ::close(sock);
}
BENCHMARK(BM_FloorRequestToLastAnswer)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tavmesh::bench::runBenchmarks(argc, argv, {}, [](const tavmesh::bench::AimReporter& reporter) {
        reporter.timeRatio("reassemble-single", "BM_ReassembleSingle", "BM_FloorReassembleSingle", 2.0);
        reporter.timeRatio("reassemble-single-beside-held", "BM_ReassembleSingleBesideHeld",
                           "BM_FloorReassembleSingle", 2.0);
    });
}
