// The reference server under hostile load, on loopback: tavmesh-server runs as a child process and
// 8 clients of one user make normal logins and discoveries (the client's own classes, over HTTPS)
// and broker publications and event queries, first alone, then while another user abuses the
// server from an address of its own: 1000 slow clients trickle request bodies (64 KiB at once, then
// a byte a second each), 100 clients send discoveries or ask the broker for a large answer and
// never read the answers, 10 clients send runaway templates, clients try to take over the first
// user's addresses (a forced tunnel on its receiver, a relay and a stream from its addresses, a
// streaming receiver on its address), publishers publish on a topic of 20000 subscribers, and
// clients query every event of a store that user filled with 30-day events (the abuser's address
// holds only its share of the connections: some of its slow clients are closed at once). Reported:
// p50 and p99 of the normal requests in both runs and their ratio, what the abusers met, and the
// server's peak resident memory beside its configured caps; aims: p99 within 3 times the quiet
// run, peak memory within the sum of the caps, no normal request failing, no takeover accepted.
// Bounded: a time and a number of requests per client for each run; the abusers stop with it.
#include "bench/BenchServer.h"
#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/AuthenticationManager.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/NetDiscoveryRemote.h"
#include "server/MessageCodec.h"
#include "server/login/SessionAuthority.h"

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

// The lines printed after the figures, the aims last.
QStringList aims_;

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
constexpr int kPendingReplyMiB = 256;
// The server's fixed caps on what it holds beside those two: the broker store and the messages the
// proxy holds for all receivers.
constexpr int kBrokerStoreMiB = 512;
constexpr int kProxyHeldMiB = 256;
constexpr auto kStore = "UserStore";
// The normal clients' user logs in with the password; the abusing user's session is issued from the
// server's own secret, as a certificate login would hand it out.
constexpr auto kWorker = "worker@example.org";
constexpr auto kAbuser = "mallory@example.org";
constexpr auto kBrokerSender = "tavurl://Server:broker@example.org/tavBroker/notification/push";
// The worker's addresses the abuser tries to take over.
constexpr auto kWorkerReceiver = "tavurl://soak-device:worker@example.org/soak/voice/receiver";
constexpr auto kWorkerStream = "tavurl://soak-device:worker@example.org/soak/voice/stream";
constexpr int kTakeoverClients = 2;
constexpr int kFanOutSubscribers = 20000;
constexpr int kFanOutPublishers = 4;
// Small 30-day events for the queries to go through, then large ones until the share is full.
constexpr int kFloodEvents = 40000;
constexpr int kFloodLargeEvents = 2000;
constexpr qsizetype kFloodLargeBytes = 100 * 1024;
constexpr int kEventQueriers = 16;
// The events of the broker's large answer (about 11 MB) that half the non-readers ask for.
constexpr int kLargeAnswerEvents = 80;
constexpr int kSetupThreads = 8;

// The abusing user comes from an address of its own, as from another machine: one address holds
// only its share of the server's connections, and the normal clients are on 127.0.0.1.
constexpr auto kAbuserAddress = "127.0.0.2";

// One blocking connection to the server's HTTP port, from the loopback address or the one given.
class Connection {
public:
    explicit Connection(quint16 port, int receiveBuffer = 0, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (fd_ >= 0 && source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                close();
            }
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

QByteArray post(const QByteArray& body, const QByteArray& path = "/repository") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

using Params = QList<std::pair<QString, QString>>;

// A request of the broker or the proxies: the session id first, every parameter keyed.
QByteArray keyedBody(const QString& operation, const QString& session, const Params& params,
                     server::MessageForm form = server::MessageForm::Xml) {
    auto message = server::MessageCodec::create(form);
    message->setMsgID(QStringLiteral("REQID_2"));
    message->setMsgType(QStringLiteral("MsgTypeRequest"));
    message->setMsgOperation(operation);
    message->addPayload(session, QStringLiteral("sessionID"));
    for (const auto& [key, value] : params) {
        message->addPayload(value, key);
    }
    return message->encode();
}

// "ok" and the reply's first value, or the refusal's reason ("(none)" when nothing came back).
QString outcome(const QByteArray& replyBody, QString* first = nullptr, QString* second = nullptr,
                int* count = nullptr) {
    const auto reply = server::MessageCodec::decode(replyBody);
    if (!reply) {
        return QStringLiteral("(none)");
    }
    const QString value =
        reply->getParameterCount() > 0 ? reply->getPayloadWithIndex(0).value_or(QString()) : QString();
    if (reply->msgType() != QLatin1String("MsgTypeResponse")) {
        return value.isEmpty() ? QStringLiteral("(refused)") : value;
    }
    if (first) {
        *first = value;
    }
    if (second) {
        *second =
            reply->getParameterCount() > 1 ? reply->getPayloadWithIndex(1).value_or(QString()) : QString();
    }
    if (count) {
        *count = reply->getParameterCount();
    }
    return QStringLiteral("ok");
}

QString topicText(const QString& name) {
    return BrokerUtils::createStringOfTavTopic(*TavTopic::create(name, QStringLiteral("soak")));
}

QString eventText(const QString& topicId, const QByteArray& data, qint32 duration) {
    auto event = TavTopicEvent::createBlank();
    event->setName(QStringLiteral("soak"));
    event->setData(data);
    event->setDuration(duration);
    auto topic = TavTopic::create(QString(), QString());
    topic->setRegistredID(topicId);
    event->setRelatedTopic(topic);
    return BrokerUtils::createStringOfTavEvent(*event);
}

// The events of one topic (every topic, when none is named) published after the date.
QString eventFilter(const QString& topicId, const QString& after = QString(),
                    const QString& name = QString()) {
    TavEventFilter filter;
    filter.setTopicID(topicId);
    filter.setName(name);
    if (!after.isEmpty()) {
        filter.setDate(QStringLiteral("$+") + after);
    }
    return BrokerUtils::createStringOfTavEventFilter(filter);
}

// One broker request on the connection, opened anew when the server ended it.
QString brokerCall(std::unique_ptr<Connection>& connection, quint16 port, const QString& operation,
                   const QString& session, const Params& params, QString* first = nullptr,
                   QString* second = nullptr, int* count = nullptr, const char* source = nullptr) {
    if (!connection || !connection->open()) {
        connection = std::make_unique<Connection>(port, 0, source);
    }
    const QByteArray reply = connection->exchange(post(keyedBody(operation, session, params), "/broker"));
    if (reply.isEmpty()) {
        connection.reset();
    }
    return outcome(reply, first, second, count);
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
    message->addPayload(QString::fromLatin1(kWorker), QStringLiteral("userID"));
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
        // Owner-only: the server refuses a password others may read.
        if (!config.open(QIODevice::WriteOnly) ||
            !config.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            return false;
        }
        config.write(
            QStringLiteral("address = 127.0.0.1\nhttpPort = 0\nhttpsPort = 0\nthreads = 4\n"
                           "tlsCertificate = %1\ntlsKey = %2\nlogin = %3\npassword = %4\ndataDir = %5\n"
                           "logLevel = INFO\nidleTimeout = %6\nrequestTimeout = %6\nwriteTimeout = %6\n"
                           "maxHeldBodyMiB = %7\nmaxRepositoryMiB = %8\nbrokerSenderAddress = %9\n"
                           "maxPendingReplyMiB = %10\n")
                .arg(dir_.filePath("server.pem"), dir_.filePath("server-key.pem"),
                     QString::fromLatin1(kWorker), QString::fromLatin1(bench::kPassword),
                     dir_.filePath("data"))
                .arg(kDeadlineSeconds)
                .arg(kHeldBodyMiB)
                .arg(kRepositoryMiB)
                .arg(QString::fromLatin1(kBrokerSender))
                .arg(kPendingReplyMiB)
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
        return Tavmesh::instance()->startWithLogin(
            QString::fromLatin1(kWorker), QString::fromLatin1(bench::kPassword),
            QStringLiteral("soak-device"), url(), url(), QString(), 2, 2, nullptr);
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
    // The abusing user's session.
    QString abuserSession() const {
        const auto authority = server::SessionAuthority::create(dir_.filePath("data"));
        return authority ? authority->issue(QString::fromLatin1(kAbuser)) : QString();
    }

private:
    // The rooms are the worker's, the runaways' entries the abuser's: each within its share.
    bool fill() {
        const QString session = login();
        const QString abuser = abuserSession();
        if (session.isEmpty() || abuser.isEmpty()) {
            return false;
        }
        Connection connection(httpPort_);
        for (int i = 0; i < kRooms + kRunawayEntries; ++i) {
            const QString name = i < kRooms ? QStringLiteral("room%1").arg(i) : QString(28, QLatin1Char('a'));
            const QString text =
                DiscoveryUtils::resourceToXmlString(*room(QStringLiteral("uid_%1").arg(i), name));
            const QByteArray body = requestBody(QStringLiteral("Register"),
                                                {i < kRooms ? session : abuser, text, QStringLiteral("3600")},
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

// The abusing user's clients, until stopped.
class Abusers {
public:
    explicit Abusers(const SoakServer& server) : server_(server) {}
    ~Abusers() { stop(); }

    // False when the worker's addresses or the abuser's topics could not be set up.
    bool start() {
        session_ = server_.abuserSession();
        if (session_.isEmpty() || !registerWorkerAddresses() || !fillBroker()) {
            return false;
        }
        if (runs("trickle")) {
            threads_.emplace_back([this] { trickleAndHold(); });
        }
        for (int i = 0; runs("runaway") && i < kRunaways; ++i) {
            threads_.emplace_back([this] { runaway(); });
        }
        for (int i = 0; runs("takeover") && i < kTakeoverClients; ++i) {
            threads_.emplace_back([this] { takeOver(); });
        }
        for (int i = 0; runs("fanout") && i < kFanOutPublishers; ++i) {
            threads_.emplace_back([this] { fanOut(); });
        }
        for (int i = 0; runs("events") && i < kEventQueriers; ++i) {
            threads_.emplace_back([this, i] { queryEvents(i); });
        }
        return true;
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
    std::atomic<int> takeoversAccepted{0};
    std::atomic<int> takeoversRefused{0};
    std::atomic<int> fanOutsPublished{0};
    std::atomic<int> fanOutsRefused{0};
    std::atomic<int> eventQueriesAnswered{0};
    std::atomic<int> eventQueriesRefused{0};
    int floodEvents = 0;
    QString floodRefusal;

private:
    // TAVMESH_SOAK_ABUSERS (a list of "trickle", "runaway", "takeover", "fanout", "events") runs only
    // those, to tell which one a figure owes to; all of them by default.
    static bool runs(const char* kind) {
        const QString chosen = qEnvironmentVariable("TAVMESH_SOAK_ABUSERS");
        return chosen.isEmpty() || chosen.split(QLatin1Char(',')).contains(QLatin1String(kind));
    }

    // The worker's receiver of the proxy and of the streaming proxy, before the abuser comes.
    bool registerWorkerAddresses() {
        const QString worker = server_.login();
        Connection connection(server_.httpPort());
        const QString tunnel =
            outcome(connection.exchange(post(keyedBody(QStringLiteral("StartReceiverMux"), worker,
                                                       {{"sourceID", kWorkerReceiver},
                                                        {"isAuthenticated", "true"},
                                                        {"isKeepMessages", "true"},
                                                        {"isForceNewTunnel", "true"}}),
                                             "/proxy")));
        Connection streaming(server_.httpPort());
        const QString stream =
            outcome(streaming.exchange(post(keyedBody(QStringLiteral("StartReceiverSt"), worker,
                                                      {{"sourceID", kWorkerStream},
                                                       {"isAuthenticated", "true"},
                                                       {"isKeepMessages", "false"},
                                                       {"isForceNewTunnel", "true"}},
                                                      server::MessageForm::Binary),
                                            "/proxySt")));
        if (tunnel != QLatin1String("ok") || stream != QLatin1String("ok")) {
            std::fprintf(stderr, "worker's receivers: %s, %s\n", qPrintable(tunnel), qPrintable(stream));
            return false;
        }
        return true;
    }

    // The abuser's topic of many subscribers, and its topic of 30-day events filling its share.
    bool fillBroker() {
        std::unique_ptr<Connection> connection;
        const quint16 port = server_.httpPort();
        if (brokerCall(connection, port, QStringLiteral("RegisterTopic"), session_,
                       {{"topic", topicText(QStringLiteral("fan-out"))}}, nullptr, &fanOutTopic_) != "ok" ||
            brokerCall(connection, port, QStringLiteral("RegisterTopic"), session_,
                       {{"topic", topicText(QStringLiteral("flood"))}}, nullptr, &floodTopic_) != "ok" ||
            brokerCall(connection, port, QStringLiteral("RegisterTopic"), session_,
                       {{"topic", topicText(QStringLiteral("large"))}}, nullptr, &largeTopic_) != "ok") {
            return false;
        }
        // The large answer, before the flood fills the share.
        const QString large = eventText(largeTopic_, QByteArray(kFloodLargeBytes, 'L'), 3);
        for (int i = 0; i < kLargeAnswerEvents; ++i) {
            if (brokerCall(connection, port, QStringLiteral("Publish"), session_, {{"event", large}}) !=
                "ok") {
                return false;
            }
        }
        std::atomic<int> failures{0};
        std::atomic<int> flooded{0};
        std::mutex mutex;
        bench::runOnThreads(kSetupThreads, [&](int t) {
            std::unique_ptr<Connection> own;
            for (int i = t; i < kFanOutSubscribers; i += kSetupThreads) {
                if (brokerCall(own, port, QStringLiteral("Subscribe"), session_,
                               {{"topicID", fanOutTopic_},
                                {"deviceID", QStringLiteral("device%1").arg(i)},
                                {"brokerName", "Sondrel"}}) != "ok") {
                    ++failures;
                }
            }
            const QString small = eventText(floodTopic_, QByteArray(200, 'e'), 3);
            const QString large = eventText(floodTopic_, QByteArray(kFloodLargeBytes, 'E'), 3);
            for (int i = t; i < kFloodEvents + kFloodLargeEvents; i += kSetupThreads) {
                const QString result = brokerCall(own, port, QStringLiteral("Publish"), session_,
                                                  {{"event", i < kFloodEvents ? small : large}});
                if (result != QLatin1String("ok")) {
                    std::lock_guard lock(mutex);
                    floodRefusal = result;
                    break;
                }
                ++flooded;
            }
        });
        floodEvents = flooded.load();
        return failures.load() == 0;
    }

    // Each attempt on another of the worker's addresses: a forced tunnel on its receiver, a relay from
    // it, a stream from its streaming address, a streaming receiver on it.
    void takeOver() {
        const quint16 port = server_.httpPort();
        int attempt = 0;
        while (!stopping_) {
            QByteArray request;
            switch (attempt++ % 4) {
            case 0:
                request = post(keyedBody(QStringLiteral("StartReceiverMux"), session_,
                                         {{"sourceID", kWorkerReceiver},
                                          {"isAuthenticated", "true"},
                                          {"isKeepMessages", "true"},
                                          {"isForceNewTunnel", "true"}}),
                               "/proxy");
                break;
            case 1:
                request = post(keyedBody(QStringLiteral("OpenConnection"), session_,
                                         {{"sourceID", kWorkerReceiver}, {QString(), kWorkerStream}}),
                               "/proxy");
                break;
            case 2:
                request = post(keyedBody(QStringLiteral("StartSenderSt"), session_,
                                         {{"sourceID", kWorkerStream}}, server::MessageForm::Binary),
                               "/proxySt");
                break;
            default:
                request = post(keyedBody(QStringLiteral("StartReceiverSt"), session_,
                                         {{"sourceID", kWorkerStream},
                                          {"isAuthenticated", "true"},
                                          {"isKeepMessages", "false"},
                                          {"isForceNewTunnel", "true"}},
                                         server::MessageForm::Binary),
                               "/proxySt");
                break;
            }
            Connection connection(port, 0, kAbuserAddress);
            ++(outcome(connection.exchange(request)) == QLatin1String("ok") ? takeoversAccepted
                                                                            : takeoversRefused);
            std::this_thread::sleep_for(5ms);
        }
    }

    void fanOut() {
        std::unique_ptr<Connection> connection;
        const QString event = eventText(fanOutTopic_, QByteArray(1000, 'f'), 0);
        while (!stopping_) {
            const QString result = brokerCall(connection, server_.httpPort(), QStringLiteral("Publish"),
                                              session_, {{"event", event}}, nullptr, nullptr, nullptr,
                                              kAbuserAddress);
            ++(result == QLatin1String("ok") ? fanOutsPublished : fanOutsRefused);
        }
    }

    // Every event the abuser may read, or those whose name a pattern matches that matches none.
    void queryEvents(int index) {
        std::unique_ptr<Connection> connection;
        const QString filter =
            eventFilter(QString(), QString(), index % 2 == 0 ? QString() : QStringLiteral("*(x+x+)+y"));
        while (!stopping_) {
            const QString result = brokerCall(connection, server_.httpPort(), QStringLiteral("GetEvents"),
                                              session_, {{"eventFilter", filter}}, nullptr, nullptr, nullptr,
                                              kAbuserAddress);
            ++(result == QLatin1String("ok") ? eventQueriesAnswered : eventQueriesRefused);
        }
    }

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
        // Half of the non-readers ask the broker for its large answer instead.
        const QByteArray largeEvents = post(
            keyedBody(QStringLiteral("GetEvents"), session_, {{"eventFilter", eventFilter(largeTopic_)}}),
            "/broker");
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
                trickler = std::make_unique<Connection>(server_.httpPort(), 0, kAbuserAddress);
                trickler->send(trickleHead);
            }
            // A server that gave up on a client that does not read may not be able to tell it (its
            // close waits behind the unread reply): a non-reader asks anew after the write deadline.
            for (size_t i = 0; i < nonReaders.size(); ++i) {
                NonReader& nonReader = nonReaders[i];
                if (nonReader.connection && nonReader.connection->open() &&
                    !nonReader.connection->endedByServer() &&
                    Clock::now() < nonReader.since + std::chrono::seconds(kDeadlineSeconds + 2)) {
                    continue;
                }
                nonReader.connection = std::make_unique<Connection>(server_.httpPort(), 4096, kAbuserAddress);
                nonReader.connection->send(i % 2 == 0 || largeTopic_.isEmpty() ? everything : largeEvents);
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
                connection = std::make_unique<Connection>(server_.httpPort(), 0, kAbuserAddress);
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
    QString fanOutTopic_;
    QString floodTopic_;
    QString largeTopic_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

struct Figures {
    std::vector<double> logins;
    std::vector<double> discoveries;
    std::vector<double> broker;
    std::vector<double> all;
    int failures = 0;
    int loginFailures = 0;
    int brokerFailures = 0;
    QString lastBrokerFailure;
};

double millisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// The normal clients: each logs in afresh, makes a discovery of one room, publishes on its own topic
// of two subscribers and reads what it published, cycle after cycle.
Figures runNormalClients(const SoakServer& server) {
    std::mutex mutex;
    Figures figures;
    const QString url = server.url();
    const Clock::time_point cap = Clock::now() + kRunTime;
    bench::runOnThreads(kNormalClients, [&](int t) {
        std::vector<double> logins;
        std::vector<double> discoveries;
        std::vector<double> broker;
        int failures = 0;
        int loginFailures = 0;
        int brokerFailures = 0;
        QString lastBrokerFailure;
        // The topic and its subscriptions (kept from an earlier run) are set up before the cycles.
        std::unique_ptr<Connection> connection;
        const QString worker = server.login();
        QString topicId;
        brokerCall(connection, server.httpPort(), QStringLiteral("RegisterTopic"), worker,
                   {{"topic", topicText(QStringLiteral("normal%1").arg(t))}}, nullptr, &topicId);
        for (const char* device : {"phone", "tablet"}) {
            brokerCall(connection, server.httpPort(), QStringLiteral("Subscribe"), worker,
                       {{"topicID", topicId}, {"deviceID", device}, {"brokerName", "Sondrel"}});
        }
        const QString event = eventText(topicId, QByteArray("<ResDescr/>"), 0);
        const auto brokerFailed = [&](const QString& reason) {
            ++failures;
            ++brokerFailures;
            lastBrokerFailure = reason;
        };
        for (int i = 0; i < kCyclesPerClient && Clock::now() < cap; ++i) {
            Clock::time_point begin = Clock::now();
            AuthenticationManager manager;
            manager.setUserLogin(QString::fromLatin1(kWorker));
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

            begin = Clock::now();
            QString date;
            const QString published = brokerCall(connection, server.httpPort(), QStringLiteral("Publish"),
                                                 session, {{"event", event}}, &date);
            if (published != QLatin1String("ok")) {
                brokerFailed(published);
                continue;
            }
            broker.push_back(millisecondsSince(begin));
            begin = Clock::now();
            int count = 0;
            const QString read =
                brokerCall(connection, server.httpPort(), QStringLiteral("GetEvents"), session,
                           {{"eventFilter", eventFilter(topicId, QString::number(date.toLongLong() - 1))}},
                           nullptr, nullptr, &count);
            if (read != QLatin1String("ok") || count < 2) {
                brokerFailed(read == QLatin1String("ok") ? QStringLiteral("(event missing)") : read);
                continue;
            }
            broker.push_back(millisecondsSince(begin));
        }
        std::lock_guard lock(mutex);
        figures.loginFailures += loginFailures;
        figures.brokerFailures += brokerFailures;
        if (!lastBrokerFailure.isEmpty()) {
            figures.lastBrokerFailure = lastBrokerFailure;
        }
        figures.logins.insert(figures.logins.end(), logins.begin(), logins.end());
        figures.discoveries.insert(figures.discoveries.end(), discoveries.begin(), discoveries.end());
        figures.broker.insert(figures.broker.end(), broker.begin(), broker.end());
        figures.failures += failures;
    });
    figures.all = figures.logins;
    figures.all.insert(figures.all.end(), figures.discoveries.begin(), figures.discoveries.end());
    figures.all.insert(figures.all.end(), figures.broker.begin(), figures.broker.end());
    for (auto* values : {&figures.logins, &figures.discoveries, &figures.broker, &figures.all}) {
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
        if (!abusers.start()) {
            state.SkipWithError("the abusers could not be set up");
            return;
        }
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
        state.counters["broker_p99_ms"] = bench::percentile(loaded.broker, 0.99);
        state.counters["quiet_broker_p99_ms"] = bench::percentile(quiet.broker, 0.99);
        state.counters["broker_failures"] = double(quiet.brokerFailures + loaded.brokerFailures);
        state.counters["takeovers_accepted"] = abusers.takeoversAccepted.load();
        state.counters["takeovers_refused"] = abusers.takeoversRefused.load();
        state.counters["fanouts_published"] = abusers.fanOutsPublished.load();
        state.counters["fanouts_refused"] = abusers.fanOutsRefused.load();
        state.counters["event_queries_answered"] = abusers.eventQueriesAnswered.load();
        state.counters["event_queries_refused"] = abusers.eventQueriesRefused.load();
        state.counters["flood_events"] = abusers.floodEvents;
        const double peak = double(peakResidentKiB(server.pid())) / 1024;
        const int caps = kHeldBodyMiB + kRepositoryMiB + kPendingReplyMiB + kBrokerStoreMiB + kProxyHeldMiB;
        state.counters["quiet_peak_rss_mib"] = double(quietPeak) / 1024;
        state.counters["peak_rss_mib"] = peak;
        state.counters["held_body_cap_mib"] = kHeldBodyMiB;
        state.counters["repository_cap_mib"] = kRepositoryMiB;
        state.counters["pending_reply_cap_mib"] = kPendingReplyMiB;
        state.counters["caps_sum_mib"] = caps;

        const double quietP99 = bench::percentile(quiet.all, 0.99);
        const double loadedP99 = bench::percentile(loaded.all, 0.99);
        aims_.clear();
        aims_ << QStringLiteral("flood of 30-day events stopped after %1 events at \"%2\"")
                     .arg(abusers.floodEvents)
                     .arg(abusers.floodRefusal);
        if (loaded.failures + quiet.failures > 0) {
            aims_ << QStringLiteral("last failing broker request: %1").arg(loaded.lastBrokerFailure);
        }
        const auto aim = [](const QString& name, const QString& figure, const QString& bound, bool met) {
            return QStringLiteral("aim %1: %2 vs %3 -> %4").arg(name, figure, bound, met ? "met" : "missed");
        };
        aims_ << aim("p99 within 3 times quiet",
                     QStringLiteral("%1 ms (p50 %2 ms)")
                         .arg(loadedP99, 0, 'f', 1)
                         .arg(bench::percentile(loaded.all, 0.5), 0, 'f', 1),
                     QStringLiteral("3 x %1 ms (p50 %2 ms)")
                         .arg(quietP99, 0, 'f', 1)
                         .arg(bench::percentile(quiet.all, 0.5), 0, 'f', 1),
                     loadedP99 <= 3 * quietP99);
        aims_ << aim("peak RSS within the caps", QStringLiteral("%1 MiB").arg(peak, 0, 'f', 0),
                     QStringLiteral("%1 MiB").arg(caps), peak <= caps);
        aims_ << aim("no normal request failing", QString::number(quiet.failures + loaded.failures), "0",
                     quiet.failures + loaded.failures == 0);
        aims_ << aim("no takeover accepted", QString::number(abusers.takeoversAccepted.load()), "0",
                     abusers.takeoversAccepted.load() == 0);
    }
}
BENCHMARK(Soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv, [] {
        for (const QString& line : aims_) {
            std::printf("%s\n", qPrintable(line));
        }
    });
}
