// The socket transport on loopback: one-way messages per second and synchronous round trips per
// second between a sender on this thread and a receiver on a thread of its own, beside a bare
// length-framed TCP exchange of frames of the same size (blocking sockets, a plain echo thread, no
// delay on either side). One-way messages are timed to their delivery: each iteration sends a burst
// of kBurst and waits until the receiver has them all. Aim: one-way messages at most 1.5 times the
// floor's time per message.
#include "bench/BenchServer.h"
#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"
#include "platform/runloop/Thread.h"
#include "tests/support/FakeNaming.h"

#include <QtEndian>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tavmesh;

namespace {

const QString kSender = QStringLiteral("tavurl://bench-a:alice@x.org/bench/svc/main");
const QString kReceiver = QStringLiteral("tavurl://bench-b:bob@x.org/bench/svc/main");
// About the size of a voice packet.
const QByteArray kPayload(160, 'v');
// One-way messages sent before their delivery is waited for.
constexpr int kBurst = 64;

struct CountingListener : ReceiverListener {
    std::atomic<qint64> messages{0};
    // The count at which the waiting loop is woken, once per burst rather than per message.
    std::atomic<qint64> wakeAt{-1};
    std::shared_ptr<platform::RunLoop> waiter;
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override {
        return true;
    }
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int, const QString&, const QByteArray&) override {
        if (++messages == wakeAt.load() && waiter) {
            waiter->wakeUp();
        }
        return true;
    }
    std::optional<QByteArray> receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>&, int, const QString&,
                                                             const QByteArray& data) override {
        return data;
    }
};

// The middleware started once, a receiver on its own thread and a sender here.
struct Endpoints {
    Endpoints() {
        Tavmesh::instance()->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"), QStringLiteral("dev"),
                                            QStringLiteral("https://proxy.invalid/proxy"),
                                            QStringLiteral("https://repository.invalid/r"), QString(), 2, 2,
                                            CommunicationMode::create(1));
        owner.start();
        std::atomic<bool> done{false};
        owner.runLoop()->post([&] {
            receiver = CommunicationManager::instance()->createReceiverWithTAVURL(
                TAVURL::create(kReceiver), CommunicationMode::create(1), std::make_shared<CommunicationOptions>(),
                listener);
            done = true;
        });
        platform::RunLoop::current()->runUntil([&] { return done.load(); },
                                               platform::RunLoop::Clock::now() + std::chrono::seconds(15));
        sender = CommunicationManager::instance()->createSenderFrom(
            TAVURL::create(kSender), TAVURL::create(kReceiver), CommunicationMode::create(1),
            std::make_shared<CommunicationOptions>(), std::weak_ptr<SenderListener>());
    }
    // The size of the frames the transport writes for one message.
    qsizetype frameSize() const {
        auto message = std::make_shared<NetworkMessageXml>(QStringLiteral("1"), QStringLiteral("SendData"),
                                                           QStringLiteral("MsgTypeRequest"), kSender);
        message->addPayloadRaw(kPayload, QStringLiteral("contentMsgStr"));
        return message->encode().size();
    }

    test::NamingInstall naming{std::make_shared<test::FakeNaming>()};
    std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
    platform::Thread owner{QStringLiteral("bench.receiver")};
    std::shared_ptr<TavReceiver> receiver;
    std::shared_ptr<TavSender> sender;
};

Endpoints& endpoints() {
    static Endpoints e;
    return e;
}

void BM_SocketTransportOneWay(benchmark::State& state) {
    Endpoints& e = endpoints();
    if (!e.sender) {
        state.SkipWithError("no sender");
        return;
    }
    e.listener->waiter = platform::RunLoop::current();
    for (auto _ : state) {
        const qint64 before = e.listener->messages.load();
        e.listener->wakeAt = before + kBurst;
        bool sent = true;
        for (int i = 0; i < kBurst && sent; ++i) {
            sent = e.sender->sendData(kPayload) > 0;
        }
        // Timed to the delivery of the last.
        if (!sent || !platform::RunLoop::current()->runUntil(
                         [&] { return e.listener->messages.load() - before >= kBurst; },
                         platform::RunLoop::Clock::now() + std::chrono::seconds(30))) {
            state.SkipWithError("send or delivery failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_SocketTransportOneWay)->UseRealTime();

void BM_SocketTransportRoundTrip(benchmark::State& state) {
    Endpoints& e = endpoints();
    if (!e.sender) {
        state.SkipWithError("no sender");
        return;
    }
    for (auto _ : state) {
        if (e.sender->sendRequestResponseData(kPayload).size() != kPayload.size()) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketTransportRoundTrip)->UseRealTime();

bool readExactly(int fd, char* into, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::recv(fd, into + done, length - done, 0);
        if (got <= 0) {
            return false;
        }
        done += size_t(got);
    }
    return true;
}

bool writeAll(int fd, const char* from, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t put = ::send(fd, from + done, length - done, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        done += size_t(put);
    }
    return true;
}

// The floor: a blocking peer that reads length-framed frames and, when asked, writes each back.
struct BareEcho {
    explicit BareEcho(bool echo) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        peer = std::thread([this, echo] {
            const int fd = ::accept(listener, nullptr, nullptr);
            const int noDelay = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            // The frame is read into one buffer and written back in one write, as the transport does.
            std::vector<char> frame(4);
            while (readExactly(fd, frame.data(), 4)) {
                frame.resize(4 + qFromBigEndian<quint32>(frame.data()));
                if (!readExactly(fd, frame.data() + 4, frame.size() - 4)) {
                    break;
                }
                ++frames;
                if (echo && !writeAll(fd, frame.data(), frame.size())) {
                    break;
                }
                frame.resize(4);
            }
            ::close(fd);
        });
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~BareEcho() {
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        peer.join();
        ::close(listener);
    }
    int listener = -1;
    int client = -1;
    std::atomic<qint64> frames{0};
    std::thread peer;
};

QByteArray frameOf(qsizetype size) {
    QByteArray frame(4 + size, 'v');
    qToBigEndian<quint32>(quint32(size), frame.data());
    return frame;
}

void BM_BareFramedOneWay(benchmark::State& state) {
    const QByteArray frame = frameOf(endpoints().frameSize());
    BareEcho echo(false);
    for (auto _ : state) {
        const qint64 before = echo.frames.load();
        bool sent = true;
        for (int i = 0; i < kBurst && sent; ++i) {
            sent = writeAll(echo.client, frame.constData(), size_t(frame.size()));
        }
        if (!sent) {
            state.SkipWithError("write failed");
            break;
        }
        while (echo.frames.load() - before < kBurst) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BareFramedOneWay)->UseRealTime();

void BM_BareFramedRoundTrip(benchmark::State& state) {
    const QByteArray frame = frameOf(endpoints().frameSize());
    QByteArray answer(frame.size(), Qt::Uninitialized);
    BareEcho echo(true);
    for (auto _ : state) {
        if (!writeAll(echo.client, frame.constData(), size_t(frame.size())) ||
            !readExactly(echo.client, answer.data(), size_t(answer.size()))) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareFramedRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv, [] { Tavmesh::stop(); }, [](const bench::AimReporter& reporter) {
        reporter.timeRatio("one-way", "BM_SocketTransportOneWay/real_time", "BM_BareFramedOneWay/real_time", 1.5);
    });
}
