// The reference server under hostile load, on loopback: tavmesh-server runs as a child process
// and 8 clients make normal logins and discoveries (the client's own classes, over HTTPS), first
// alone, then while 1000 slow clients trickle request bodies (64 KiB at once, then a byte a second
// each), 100 clients send discoveries and
// never read the answers, and 10 clients send runaway templates. Reported: p50 and p99 of the
// normal requests in both runs and their ratio (aim: p99 within 3 times the quiet run), what the
// abusers met, and the server's peak resident memory beside its configured caps.
// Bounded: a time and a number of requests per client for each run; the abusers stop with it.
#include "bench/BenchServer.h"
#include "core/AuthenticationManager.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/NetDiscoveryRemote.h"
#include "server/MessageCodec.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavmesh;
using namespace std::chrono_literals;

constexpr int kNormalClients = 8;
// Each run lasts this long (longer than the deadlines below, so the abusers meet them), or until
// every client has made its cycles (a login and a discovery each).
constexpr auto kRunTime = 25s;
constexpr int kCyclesPerClient = 5000;
constexpr int kTricklers = 1000;
constexpr qsizetype kTrickledBodyBytes = 256 * 1024;
// Sent at once by each slow client before it trickles: what the server holds for it.
constexpr qsizetype kTricklerHeadStart = 64 * 1024;
constexpr int kNonReaders = 100;
constexpr int kRunaways = 10;
constexpr int kRooms = 2000;
constexpr int kRunawayEntries = 2000;
// Shorter than the defaults, so that the abusers meet their deadlines within a run.
constexpr int kDeadlineSeconds = 10;
constexpr int kHeldBodyMiB = 128;
constexpr int kRepositoryMiB = 512;
constexpr auto kStore = "UserStore";

// One blocking connection to the server's HTTP port.
class Connection {
public:
    explicit Connection(quint16 port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
        }
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool send(const QByteArray& bytes, int flags = 0) {
        qsizetype sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL | flags);
            if (n <= 0) {
                return false;
            }
            sent += n;
        }
        return fd_ >= 0;
    }
    // The body of one reply, read whole; empty when the connection ends first.
    QByteArray exchange(const QByteArray& request) {
        if (!send(request)) {
            return {};
        }
        QByteArray in;
        char chunk[65536];
        qsizetype bodyStart = -1;
        qsizetype length = -1;
        while (length < 0 || in.size() < bodyStart + length) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return {};
            }
            in.append(chunk, n);
            if (bodyStart < 0 && (bodyStart = in.indexOf("\r\n\r\n")) >= 0) {
                bodyStart += 4;
                static const QRegularExpression header(QStringLiteral("Content-Length: (\\d+)"));
                const auto match = header.match(QString::fromLatin1(in.left(bodyStart)));
                length = match.hasMatch() ? match.captured(1).toLongLong() : 0;
            }
        }
        return in.mid(bodyStart, length);
    }
    // Without reading: whether the server ended the connection.
    bool endedByServer() const {
        pollfd p{fd_, POLLRDHUP, 0};
        return fd_ < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
    }
    // A non-blocking look at what arrived: -1 the connection ended, 0 nothing, 1 an answer came.
    int peek() {
        char byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return n > 0 ? 1 : -1;
    }

private:
    int fd_ = -1;
};

QByteArray post(const QByteArray& body) {
    return "POST /repository HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray requestBody(const QString& operation, const QStringList& values, const QString& storeId = {}) {
    auto message = server::MessageCodec::create(server::MessageForm::Xml);
    message->setMsgID(QStringLiteral("REQID_1"));
    message->setMsgType(QStringLiteral("MsgTypeRequest"));
    message->setMsgOperation(operation);
    for (const QString& value : values) {
        message->addPayload(value);
    }
    if (!storeId.isEmpty()) {
        message->addPayload(storeId, QStringLiteral("storeID"));
    }
    return message->encode();
}

QByteArray loginBody() {
    auto message = server::MessageCodec::create(server::MessageForm::Xml);
    message->setMsgID(QStringLiteral("REQID_0"));
    message->setMsgType(QStringLiteral("MsgTypeRequest"));
    message->setMsgOperation(QStringLiteral("StartSessionLogin"));
    message->addPayload(QString::fromLatin1(bench::kLogin), QStringLiteral("userID"));
    message->addPayload(QString::fromLatin1(bench::kPassword), QStringLiteral("passwd"));
    return message->encode();
}

QString firstValue(const QByteArray& replyBody) {
    const auto reply = server::MessageCodec::decode(replyBody);
    return reply && reply->getParameterCount() > 0 ? reply->getPayloadWithIndex(0).value_or(QString())
                                                   : QString();
}

std::shared_ptr<ResourceDescription> room(const QString& uid, const QString& name) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(QStringLiteral("tav://owner@bench"));
    description->addParam(
        ResourceParam::create(QStringLiteral("member"), QStringLiteral("tav://owner@bench")), false);
    return description;
}

QString templateText(const QString& namePattern) {
    auto request = ResourceDescription::create();
    request->setResName(namePattern);
    return DiscoveryUtils::resourceToXmlString(*request);
}

qint64 peakResidentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QString text = QString::fromLatin1(status.readAll());
    static const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    return peak.match(text).captured(1).toLongLong();
}

// tavmesh-server as a child process with a repository of rooms and of entries on which a runaway
// template spends the search limit.
class SoakServer {
public:
    bool start() {
        // TAVMESH_SOAK_KEEP=1 keeps the server's folder (its log among it) for a look afterwards.
        if (qEnvironmentVariableIsSet("TAVMESH_SOAK_KEEP")) {
            dir_.setAutoRemove(false);
            std::fprintf(stderr, "soak folder: %s\n", qPrintable(dir_.path()));
        }
#ifndef TAVMESH_SERVER_PROGRAM
        return false;
#else
        if (!bench::trustGeneratedCertificates(dir_.path())) {
            return false;
        }
        const QString configPath = dir_.filePath("server.conf");
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly)) {
            return false;
        }
        config.write(
            QStringLiteral("address = 127.0.0.1\nhttpPort = 0\nhttpsPort = 0\nthreads = 4\n"
                           "tlsCertificate = %1\ntlsKey = %2\nlogin = %3\npassword = %4\ndataDir = %5\n"
                           "logLevel = INFO\nidleTimeout = %6\nrequestTimeout = %6\nwriteTimeout = %6\n"
                           "maxHeldBodyMiB = %7\nmaxRepositoryMiB = %8\n")
                .arg(dir_.filePath("server.pem"), dir_.filePath("server-key.pem"),
                     QString::fromLatin1(bench::kLogin), QString::fromLatin1(bench::kPassword),
                     dir_.filePath("data"))
                .arg(kDeadlineSeconds)
                .arg(kHeldBodyMiB)
                .arg(kRepositoryMiB)
                .toUtf8());
        config.close();
        // The log goes to a file: a pipe nobody reads would stall the server once full.
        const QString logPath = dir_.filePath("server.log");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(logPath);
        process_.start(QStringLiteral(TAVMESH_SERVER_PROGRAM), {QStringLiteral("--config"), configPath});
        static const QRegularExpression ports(QStringLiteral("HTTP port (\\d+), HTTPS port (\\d+)"));
        const Clock::time_point deadline = Clock::now() + 20s;
        while (Clock::now() < deadline && process_.state() != QProcess::NotRunning && httpPort_ == 0) {
            process_.waitForFinished(100);
            QFile log(logPath);
            if (log.open(QIODevice::ReadOnly)) {
                const auto match = ports.match(QString::fromUtf8(log.readAll()));
                if (match.hasMatch()) {
                    httpPort_ = quint16(match.captured(1).toUInt());
                    httpsPort_ = quint16(match.captured(2).toUInt());
                }
            }
        }
        if (httpPort_ == 0 || !fill()) {
            return false;
        }
        // The discovery clients log in through the middleware's authentication manager.
        return Tavmesh::instance()->startWithLogin(QString::fromLatin1(bench::kLogin),
                                                   QString::fromLatin1(bench::kPassword),
                                                   QStringLiteral("soak-device"), url(), url(), QString(), 2, 2,
                                                   nullptr);
#endif
    }

    ~SoakServer() {
        process_.terminate();
        process_.waitForFinished(10000);
    }

    quint16 httpPort() const {
        return httpPort_;
    }
    QString url() const {
        return QStringLiteral("https://localhost:%1/repository").arg(httpsPort_);
    }
    qint64 pid() const {
        return process_.processId();
    }

    // A session id from a plain login.
    QString login() const {
        Connection connection(httpPort_);
        return firstValue(connection.exchange(post(loginBody())));
    }

private:
    bool fill() {
        const QString session = login();
        if (session.isEmpty()) {
            return false;
        }
        Connection connection(httpPort_);
        for (int i = 0; i < kRooms + kRunawayEntries; ++i) {
            const QString name = i < kRooms ? QStringLiteral("room%1").arg(i) : QString(28, QLatin1Char('a'));
            const QString text =
                DiscoveryUtils::resourceToXmlString(*room(QStringLiteral("uid_%1").arg(i), name));
            const QByteArray body =
                requestBody(QStringLiteral("Register"), {session, text, QStringLiteral("3600")},
                            QString::fromLatin1(kStore));
            if (connection.exchange(post(body)).isEmpty()) {
                return false;
            }
        }
        return true;
    }

    QTemporaryDir dir_;
    QProcess process_;
    quint16 httpPort_ = 0;
    quint16 httpsPort_ = 0;
};

// The three kinds of abuser, until stopped.
class Abusers {
public:
    explicit Abusers(const SoakServer& server) : server_(server) {}
    ~Abusers() { stop(); }

    void start() {
        session_ = server_.login();
        threads_.emplace_back([this] { trickleAndHold(); });
        for (int i = 0; i < kRunaways; ++i) {
            threads_.emplace_back([this] { runaway(); });
        }
    }
    void stop() {
        stopping_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    std::atomic<int> trickledBytes{0};
    std::atomic<int> tricklersEnded{0};
    std::atomic<int> tricklersRefused{0};
    std::atomic<int> nonReaderRequests{0};
    std::atomic<int> runawayAnswers{0};
    std::atomic<int> runawayRefusals{0};

private:
    // Every second: each trickler sends a byte of its body, each non-reader looks whether the
    // server gave up on it; whoever was ended connects anew.
    void trickleAndHold() {
        const QByteArray trickleHead = "POST /repository HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       QByteArray::number(kTrickledBodyBytes) + "\r\n\r\n" +
                                       QByteArray(kTricklerHeadStart, ' ');
        const QByteArray everything =
            post(requestBody(QStringLiteral("Discover"), {session_, templateText(QStringLiteral("*room"))},
                             QString::fromLatin1(kStore)));
        std::vector<std::unique_ptr<Connection>> tricklers(kTricklers);
        struct NonReader {
            std::unique_ptr<Connection> connection;
            Clock::time_point since;
        };
        std::vector<NonReader> nonReaders(kNonReaders);
        while (!stopping_) {
            const Clock::time_point round = Clock::now();
            for (auto& trickler : tricklers) {
                if (trickler && trickler->open()) {
                    const int seen = trickler->peek();
                    if (seen == 0 && trickler->send("x", MSG_DONTWAIT)) {
                        ++trickledBytes;
                        continue;
                    }
                    ++(seen > 0 ? tricklersRefused : tricklersEnded);
                }
                trickler = std::make_unique<Connection>(server_.httpPort());
                trickler->send(trickleHead);
            }
            // A server that gave up on a client that does not read may not be able to tell it (its
            // close waits behind the unread reply): a non-reader asks anew after the write deadline.
            for (NonReader& nonReader : nonReaders) {
                if (nonReader.connection && nonReader.connection->open() &&
                    !nonReader.connection->endedByServer() &&
                    Clock::now() < nonReader.since + std::chrono::seconds(kDeadlineSeconds + 2)) {
                    continue;
                }
                nonReader.connection = std::make_unique<Connection>(server_.httpPort(), 4096);
                nonReader.connection->send(everything);
                nonReader.since = Clock::now();
                ++nonReaderRequests;
            }
            while (!stopping_ && Clock::now() < round + 1s) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    void runaway() {
        const QByteArray request =
            post(requestBody(QStringLiteral("Discover"), {session_, templateText(QStringLiteral("(a|a)+b"))},
                             QString::fromLatin1(kStore)));
        std::unique_ptr<Connection> connection;
        while (!stopping_) {
            if (!connection || !connection->open()) {
                connection = std::make_unique<Connection>(server_.httpPort());
            }
            const QByteArray reply = connection->exchange(request);
            if (reply.isEmpty()) {
                connection.reset();
                continue;
            }
            ++(reply.contains("MsgTypeException") ? runawayRefusals : runawayAnswers);
        }
    }

    const SoakServer& server_;
    QString session_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

struct Figures {
    std::vector<double> logins;
    std::vector<double> discoveries;
    std::vector<double> all;
    int failures = 0;
    int loginFailures = 0;
};

// The normal clients: each logs in afresh and makes a discovery of one room, cycle after cycle.
Figures runNormalClients(const SoakServer& server) {
    std::mutex mutex;
    Figures figures;
    const QString url = server.url();
    const Clock::time_point cap = Clock::now() + kRunTime;
    bench::runOnThreads(kNormalClients, [&](int t) {
        std::vector<double> logins;
        std::vector<double> discoveries;
        int failures = 0;
        int loginFailures = 0;
        for (int i = 0; i < kCyclesPerClient && Clock::now() < cap; ++i) {
            Clock::time_point begin = Clock::now();
            AuthenticationManager manager;
            manager.setUserLogin(QString::fromLatin1(bench::kLogin));
            manager.setUserPassword(QString::fromLatin1(bench::kPassword));
            const QString session = manager.getSessionIDForService(url);
            if (session.isEmpty()) {
                ++failures;
                ++loginFailures;
                continue;
            }
            logins.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            // The discovery carries the session id of the middleware's own login, as the program's do.
            NetDiscoveryRemote remote;
            remote.setRemoteRepositoryURL(url);
            auto wanted = ResourceDescription::create();
            wanted->setResName(QStringLiteral("room%1").arg((t * 7919 + i * 104729) % kRooms));
            begin = Clock::now();
            const auto found = remote.discoverInStore(QString::fromLatin1(kStore), wanted);
            if (!found || found->size() != 1) {
                ++failures;
                continue;
            }
            discoveries.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        std::lock_guard lock(mutex);
        figures.loginFailures += loginFailures;
        figures.logins.insert(figures.logins.end(), logins.begin(), logins.end());
        figures.discoveries.insert(figures.discoveries.end(), discoveries.begin(), discoveries.end());
        figures.failures += failures;
    });
    figures.all = figures.logins;
    figures.all.insert(figures.all.end(), figures.discoveries.begin(), figures.discoveries.end());
    for (auto* values : {&figures.logins, &figures.discoveries, &figures.all}) {
        std::sort(values->begin(), values->end());
    }
    return figures;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void Soak(benchmark::State& state) {
    raiseOpenFileLimit();
    SoakServer server;
    if (!server.start()) {
        state.SkipWithError("tavmesh-server did not start or could not be filled");
        return;
    }
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const Figures quiet = runNormalClients(server);
        const qint64 quietPeak = peakResidentKiB(server.pid());
        Abusers abusers(server);
        abusers.start();
        // Let every abuser be under way before the normal clients start.
        std::this_thread::sleep_for(3s);
        const Figures loaded = runNormalClients(server);
        abusers.stop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        state.counters["quiet_p50_ms"] = bench::percentile(quiet.all, 0.50);
        state.counters["quiet_p99_ms"] = bench::percentile(quiet.all, 0.99);
        state.counters["loaded_p50_ms"] = bench::percentile(loaded.all, 0.50);
        state.counters["loaded_p99_ms"] = bench::percentile(loaded.all, 0.99);
        state.counters["p99_ratio"] =
            bench::percentile(loaded.all, 0.99) / bench::percentile(quiet.all, 0.99);
        state.counters["login_p99_ms"] = bench::percentile(loaded.logins, 0.99);
        state.counters["discovery_p99_ms"] = bench::percentile(loaded.discoveries, 0.99);
        state.counters["quiet_login_p99_ms"] = bench::percentile(quiet.logins, 0.99);
        state.counters["quiet_discovery_p99_ms"] = bench::percentile(quiet.discoveries, 0.99);
        state.counters["requests"] = double(quiet.all.size() + loaded.all.size());
        state.counters["failures"] = double(quiet.failures + loaded.failures);
        state.counters["login_failures"] = double(quiet.loginFailures + loaded.loginFailures);
        state.counters["loaded_failures"] = double(loaded.failures);
        state.counters["trickled_bytes"] = abusers.trickledBytes.load();
        state.counters["tricklers_503"] = abusers.tricklersRefused.load();
        state.counters["tricklers_cut"] = abusers.tricklersEnded.load();
        state.counters["nonreader_requests"] = abusers.nonReaderRequests.load();
        state.counters["runaways_refused"] = abusers.runawayRefusals.load();
        state.counters["runaways_answered"] = abusers.runawayAnswers.load();
        state.counters["quiet_peak_rss_mib"] = double(quietPeak) / 1024;
        state.counters["peak_rss_mib"] = double(peakResidentKiB(server.pid())) / 1024;
        state.counters["held_body_cap_mib"] = kHeldBodyMiB;
        state.counters["repository_cap_mib"] = kRepositoryMiB;
    }
}
BENCHMARK(Soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv);
}
