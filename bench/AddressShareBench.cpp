// Logins from a second address while one address holds as many idle connections as it can:
// tavmesh-server runs as a child process with its default limits; a holder on 127.0.0.1 opens
// 10 010 connections that each send one byte of a request and keeps opening new ones as the server
// closes them, while a client on 127.0.0.2 signs in again and again (a password login, each on a
// new connection, one every 10 ms). The floor, in the same run: the same logins on the quiet
// server. Reported: what the holder got to keep open, and p50, p99 and the longest of the logins in
// both runs. Aims: every login under that load answered within 5 s, and its p99 within 3 times the
// quiet server's.
#include "bench/BenchServer.h"
#include "bench/ProxyProcess.h"
#include "server/MessageCodec.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavmesh::bench::percentile;

constexpr auto kHolderAddress = "127.0.0.1";
constexpr auto kSignInAddress = "127.0.0.2";
constexpr int kHeldConnections = 10010;
constexpr int kLogins = 300;
// The logins are spread over the holder's rounds (a few hundred ms each), not run in one burst.
constexpr auto kLoginInterval = 10ms;
constexpr double kLoginBoundMs = 5000;
constexpr double kP99Bound = 3.0;
constexpr int kServerThreads = 4;

// A connected socket from the source address, or -1.
int connectFrom(const char* source, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

QByteArray loginRequest() {
    auto message = tavmesh::server::MessageCodec::create(tavmesh::server::MessageForm::Xml);
    message->setMsgID(QStringLiteral("REQID_1"));
    message->setMsgType(QStringLiteral("MsgTypeRequest"));
    message->setMsgOperation(QStringLiteral("StartSessionLogin"));
    message->addPayload(QString::fromLatin1(tavmesh::bench::kLogin), QStringLiteral("userID"));
    message->addPayload(QString::fromLatin1(tavmesh::bench::kPassword), QStringLiteral("passwd"));
    const QByteArray body = message->encode();
    return "POST /repository HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

// One login on a new connection from the second address: its time in ms, or nothing when it
// failed or took longer than twice the bound.
std::optional<double> signIn(quint16 port, const QByteArray& request) {
    const Clock::time_point start = Clock::now();
    const int fd = connectFrom(kSignInAddress, port);
    if (fd < 0) {
        return std::nullopt;
    }
    bool answered = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    QByteArray reply;
    const Clock::time_point deadline = start + std::chrono::milliseconds(qint64(2 * kLoginBoundMs));
    while (answered && !reply.contains("</NetworkMessage>")) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        const ssize_t n = left > 0 && ::poll(&p, 1, int(left)) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
        if (n <= 0) {
            answered = false;
        } else {
            reply.append(chunk, n);
        }
    }
    ::close(fd);
    if (!answered || !reply.contains("MsgTypeResponse")) {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Logins {
    std::vector<double> times;
    int failed = 0;
};

Logins signInRepeatedly(quint16 port) {
    const QByteArray request = loginRequest();
    Logins logins;
    for (int i = 0; i < kLogins; ++i) {
        const Clock::time_point next = Clock::now() + kLoginInterval;
        if (const std::optional<double> ms = signIn(port, request)) {
            logins.times.push_back(*ms);
        } else {
            ++logins.failed;
        }
        std::this_thread::sleep_until(next);
    }
    std::sort(logins.times.begin(), logins.times.end());
    return logins;
}

// The first address: as many connections as it can hold, each with the first byte of a request;
// those the server closed are opened anew, round after round, until stopped.
class Holder {
public:
    Holder(quint16 port, int wanted) : port_(port), wanted_(wanted) {
        thread_ = std::thread([this] { run(); });
    }
    ~Holder() {
        stopping_ = true;
        thread_.join();
        for (const Held& held : open_) {
            ::close(held.fd);
        }
    }
    // The most connections the server kept open for a second or longer at once (one still in the
    // server's accept queue is open for its client, but not yet looked at).
    int mostHeld() const { return mostHeld_.load(); }
    qint64 opened() const { return opened_.load(); }

private:
    struct Held {
        int fd;
        Clock::time_point since;
    };

    void run() {
        while (!stopping_) {
            const Clock::time_point round = Clock::now();
            std::vector<Held> kept;
            int old = 0;
            for (const Held& held : open_) {
                pollfd p{held.fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                    ::close(held.fd);
                } else {
                    kept.push_back(held);
                    old += round - held.since >= 1s ? 1 : 0;
                }
            }
            mostHeld_.store(std::max(mostHeld_.load(), old));
            open_.swap(kept);
            while (!stopping_ && int(open_.size()) < wanted_) {
                const int fd = connectFrom(kHolderAddress, port_);
                if (fd < 0) {
                    break;
                }
                ::send(fd, "P", 1, MSG_NOSIGNAL);
                open_.push_back({fd, Clock::now()});
                ++opened_;
            }
            while (!stopping_ && Clock::now() < round + 200ms) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    const quint16 port_;
    const int wanted_;
    std::vector<Held> open_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> mostHeld_{0};
    std::atomic<qint64> opened_{0};
    std::thread thread_;
};

void print(const char* name, const Logins& logins) {
    std::printf("%s: %zu logins, %d failed; p50 %.2f ms, p99 %.2f ms, longest %.2f ms\n", name, logins.times.size(),
                logins.failed, percentile(logins.times, 0.5), percentile(logins.times, 0.99),
                logins.times.empty() ? 0.0 : logins.times.back());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#ifndef TAVMESH_SERVER_PROGRAM
    std::printf("built without tavmesh-server\n");
    return 1;
#else
    tavmesh::bench::ProxyProcess server;
    if (!server.startServer(QStringLiteral(TAVMESH_SERVER_PROGRAM), QString::fromLatin1(tavmesh::bench::kLogin),
                            QString::fromLatin1(tavmesh::bench::kPassword), kServerThreads,
                            tavmesh::bench::ProxyProcess::Shares::Default)) {
        std::printf("tavmesh-server did not start\n");
        return 1;
    }
    const int wanted = std::min<qint64>(kHeldConnections, qint64(limit.rlim_cur) - 100);
    const Logins quiet = signInRepeatedly(server.port());
    Logins loaded;
    int held = 0;
    qint64 opened = 0;
    {
        Holder holder(server.port(), wanted);
        // Under way and refused a few rounds before the logins start.
        std::this_thread::sleep_for(2s);
        loaded = signInRepeatedly(server.port());
        held = holder.mostHeld();
        opened = holder.opened();
    }
    std::printf("holder on %s: wanted %d connections, opened %lld, the server kept at most %d open for a second\n",
                kHolderAddress, wanted, static_cast<long long>(opened), held);
    print("floor: logins from the second address, quiet server", quiet);
    print("logins from the second address, one address holding what it can", loaded);
    const double longest = loaded.failed > 0 || loaded.times.empty() ? 1e9 : loaded.times.back();
    tavmesh::bench::AimReporter::atMost("second-address-signs-in", longest, kLoginBoundMs, " ms",
                                        "(longest login, none failed)");
    const double quietP99 = percentile(quiet.times, 0.99);
    const std::optional<double> ratio =
        quietP99 > 0 && !loaded.times.empty() ? std::optional<double>(percentile(loaded.times, 0.99) / quietP99)
                                              : std::nullopt;
    tavmesh::bench::AimReporter::atMost("second-address-login-p99", ratio, kP99Bound, "x", "the quiet server's p99");
    return 0;
#endif
}
