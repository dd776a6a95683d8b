// File exchange throughput: a 100 MB file sent block by block, beside the ceiling of the same run, a
// plain copy of the file over a loopback TCP socket (read, send, receive, write). Each exchange
// figure carries its ratio to that ceiling ("vs_plain"): without a transport (the exchange's own
// cost), over the socket transport, and through the proxy of an in-process tavmesh-server over HTTP on
// loopback; both sides in this process. The exchange keeps one acknowledged block of 100000 bytes in
// flight, so each transport also has a fair floor of the same run: a stop-and-wait copy of
// 100000-byte blocks as Base64 texts over the same hops (bare sockets with a one-byte
// acknowledgement; bare libcurl through the same server, the block handed to a waiting poll of the
// receiver and the acknowledgement back to the sender's waiting request), reported as "vs_floor".
// "Exchange3GiB" sends a sparse 3 GiB file over the socket transport and reports the peak resident
// memory before and after it.
#include "bench/BenchServer.h"
#include "core/FileManager.h"
#include "core/Tavmesh.h"
#include "exchange/ExchangeManager.h"
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeSender.h"
#include "platform/Paths.h"
#include "platform/runloop/Thread.h"
#include "server/MessageReplies.h"
#include "server/OperationServlet.h"
#include "server/ServerConfig.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/support/FakeNaming.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tavmesh;

namespace {

constexpr qint64 kFileSize = 100 * 1000 * 1000;
constexpr qint64 kBigFileSize = qint64(3) << 30;
constexpr size_t kCopyChunk = 100000;

// The two roots and the file to send, made once for the whole run.
struct Workspace {
    Workspace() {
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport,
                                     dir.path() + QStringLiteral("/support"));
        platform::Paths::setOverride(platform::Paths::Kind::Documents, dir.path() + QStringLiteral("/docs"));
        QDir().mkpath(dir.path() + QStringLiteral("/docs/inbox"));
        source = dir.path() + QStringLiteral("/docs/source.bin");
        QFile f(source);
        f.open(QIODevice::WriteOnly);
        QByteArray chunk(1 << 20, '\0');
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            chunk[i] = char((i * 131) % 251);
        }
        for (qint64 written = 0; written < kFileSize; written += chunk.size()) {
            f.write(chunk.constData(), std::min<qint64>(chunk.size(), kFileSize - written));
        }
    }
    QString inbox() const { return dir.path() + QStringLiteral("/docs/inbox"); }
    // Received files are removed between runs, so that every run writes a new file.
    void clearInbox() const {
        QDir(inbox()).removeRecursively();
        QDir().mkpath(inbox());
    }

    QTemporaryDir dir;
    QString source;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

double plainBytesPerSecond = 0;
double socketFloorBytesPerSecond = 0;
double proxyFloorBytesPerSecond = 0;
double socketBytesPerSecond = 0;
double proxyBytesPerSecond = 0;
constexpr double kAimVsFloor = 0.7;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A socket listening on a free loopback port, whose address is put in `address`.
int listenOnLoopback(sockaddr_in& address) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(server, 1);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    return server;
}

// The file that each floor's receiver writes its copy into, in the workspace's inbox.
int openCopyTarget(const Workspace& w) {
    const QByteArray target = QFile::encodeName(w.inbox() + QStringLiteral("/copy.bin"));
    return ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// One timed copy of the source over a loopback connection to `server`: `receive` writes what it reads
// from its connection into the copy, on a thread of its own, while `send` feeds the source into the
// client's socket. Answers the seconds it took.
template <typename Receive, typename Send>
double timedLoopbackCopy(Workspace& w, int server, sockaddr_in& address, Receive receive, Send send) {
    w.clearInbox();
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
        const int connection = ::accept(server, nullptr, nullptr);
        const int out = openCopyTarget(w);
        receive(connection, out);
        ::close(out);
        ::close(connection);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int in = ::open(QFile::encodeName(w.source).constData(), O_RDONLY);
    send(client, in);
    ::close(in);
    ::close(client);
    receiver.join();
    return seconds(std::chrono::steady_clock::now() - start);
}

bool readFully(int fd, char* data, size_t size) {
    for (size_t got = 0; got < size;) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return true;
}

bool writeFully(int fd, const char* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::write(fd, data + sent, size - sent);
        if (n <= 0) {
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

// The floor: the file read and written in blocks of the exchange's size, through a loopback socket.
void PlainTcpCopy(benchmark::State& state) {
    Workspace& w = workspace();
    sockaddr_in address{};
    const int server = listenOnLoopback(address);
    double total = 0;
    for (auto _ : state) {
        total += timedLoopbackCopy(
            w, server, address,
            [](int connection, int out) {
                std::vector<char> buffer(kCopyChunk);
                ssize_t n = 0;
                while ((n = ::read(connection, buffer.data(), buffer.size())) > 0) {
                    (void)!::write(out, buffer.data(), size_t(n));
                }
            },
            [](int client, int in) {
                std::vector<char> buffer(kCopyChunk);
                ssize_t n = 0;
                while ((n = ::read(in, buffer.data(), buffer.size())) > 0 &&
                       writeFully(client, buffer.data(), size_t(n))) {
                }
            });
    }
    ::close(server);
    plainBytesPerSecond = double(kFileSize) * double(state.iterations()) / total;
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The socket transport's floor: each block read, sent as its Base64 text behind a 4-byte length,
// decoded and written by the receiver, which answers one byte before the next block leaves.
void StopAndWaitSocket(benchmark::State& state) {
    Workspace& w = workspace();
    sockaddr_in address{};
    const int server = listenOnLoopback(address);
    double total = 0;
    for (auto _ : state) {
        total += timedLoopbackCopy(
            w, server, address,
            [](int connection, int out) {
                QByteArray text;
                quint32 size = 0;
                while (readFully(connection, reinterpret_cast<char*>(&size), sizeof size)) {
                    text.resize(qsizetype(ntohl(size)));
                    if (!readFully(connection, text.data(), size_t(text.size()))) {
                        break;
                    }
                    const QByteArray block = QByteArray::fromBase64(text);
                    (void)!::write(out, block.constData(), size_t(block.size()));
                    if (!writeFully(connection, "1", 1)) {
                        break;
                    }
                }
            },
            [](int client, int in) {
                QByteArray buffer(qsizetype(kCopyChunk), '\0');
                ssize_t n = 0;
                char ack = 0;
                while ((n = ::read(in, buffer.data(), kCopyChunk)) > 0) {
                    const QByteArray text = QByteArray::fromRawData(buffer.constData(), qsizetype(n)).toBase64();
                    const quint32 size = htonl(quint32(text.size()));
                    if (!writeFully(client, reinterpret_cast<const char*>(&size), sizeof size) ||
                        !writeFully(client, text.constData(), size_t(text.size())) || !readFully(client, &ack, 1)) {
                        break;
                    }
                }
            });
    }
    ::close(server);
    socketFloorBytesPerSecond = double(kFileSize) * double(state.iterations()) / total;
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["vs_plain"] = socketFloorBytesPerSecond / std::max(1.0, plainBytesPerSecond);
}
BENCHMARK(StopAndWaitSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const QString kOwn = QStringLiteral("tavurl://bench:u@x.org/tavmesh/exchange/responseReceiver_1.0");
const QString kInbox = QStringLiteral("tavurl://bench:u@x.org/tavmesh/exchange/inbox");
const QString kProxyInbox = QStringLiteral("tavurl://bench:u@x.org/tavmesh/exchange/proxy-inbox");
constexpr auto kLogin = "bench@x.org";
constexpr auto kPassword = "pw";

// Makes the sender on the sending thread (a communication sender's sockets belong to the thread that
// made it); nothing on failure.
using SenderMaker = std::function<std::shared_ptr<ExchangeSender>()>;

// Sends `path` (relative to the user-content root) on a thread of its own, as an application would;
// the seconds it took, or a negative number on failure.
double sendOnce(const QString& path, const SenderMaker& make) {
    std::atomic<bool> ok{false};
    const auto start = std::chrono::steady_clock::now();
    platform::Thread thread(QStringLiteral("BenchSender"), [&] {
        const auto sender = make();
        ok = sender && sender->sendFile(path) &&
             sender->currentSession()->lastBlock() + 1 == sender->currentSession()->totalBlocks();
        if (sender) {
            sender->terminateSender();
        }
    });
    thread.start();
    thread.join();
    const double took = seconds(std::chrono::steady_clock::now() - start);
    return ok ? took : -1;
}

// The exchange without a transport: requests go straight to a receiver of this process.
SenderMaker direct() {
    return [] {
        auto receiver = ExchangeReceiver::create(TAVURL::create(kInbox), QStringLiteral("inbox"),
                                                 std::make_shared<ExchangeTable>(), nullptr);
        auto sender = std::make_shared<ExchangeSender>(TAVURL::create(kOwn), TAVURL::create(kInbox), nullptr);
        sender->setRequestFunction([receiver](const QByteArray& bytes) {
            return receiver->receiverReceivedMessageRequest(nullptr, 0, kOwn, bytes);
        });
        return sender;
    };
}


constexpr auto kFloorPut = "FloorPut";
constexpr auto kFloorTake = "FloorTake";
constexpr auto kFloorAck = "FloorAck";
constexpr auto kFloorWait = std::chrono::seconds(10);

// The proxy floor's relay on the server: "FloorPut" hands a block's text to the waiting "FloorTake"
// of the receiver and answers once the receiver has sent "FloorAck", so that one block is in flight
// over the same four hops as an exchanged block and its acknowledgement.
class FloorRelay {
public:
    void install(server::OperationServlet& servlet) {
        servlet.registerOperation(QString::fromLatin1(kFloorPut), [this](const NetworkMessage& request,
                                                                          server::ServletContext& context) {
            std::unique_lock lock(mutex_);
            block_ = request.getPayloadWithIndex(0).value_or(QString());
            acked_ = false;
            changed_.notify_all();
            const bool ok = changed_.wait_for(lock, kFloorWait, [this] { return acked_; });
            return server::MessageReplies::response(request, context.form(), {ok ? QStringLiteral("0") : QStringLiteral("-5")});
        });
        servlet.registerOperation(QString::fromLatin1(kFloorTake), [this](const NetworkMessage& request,
                                                                           server::ServletContext& context) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kFloorWait, [this] { return block_.has_value(); });
            const QString block = std::exchange(block_, std::nullopt).value_or(QString());
            lock.unlock();
            return server::MessageReplies::response(request, context.form(), {block});
        });
        servlet.registerOperation(QString::fromLatin1(kFloorAck), [this](const NetworkMessage& request,
                                                                          server::ServletContext& context) {
            std::lock_guard lock(mutex_);
            acked_ = true;
            changed_.notify_all();
            return server::MessageReplies::response(request, context.form(), {QStringLiteral("0")});
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<QString> block_;
    bool acked_ = false;
};

// One kept HTTP connection of bare libcurl posting messages written by hand in the messages' layout.
class BareClient {
public:
    explicit BareClient(const QString& url) : url_(url.toUtf8()), curl_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.constData());
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* reply) {
            static_cast<QByteArray*>(reply)->append(data, qsizetype(size * count));
            return size * count;
        });
    }
    ~BareClient() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    // The first value of the reply, or nothing when the exchange failed.
    std::optional<QByteArrayView> post(const char* operation, QByteArrayView value) {
        body_.clear();
        body_ += "<NetworkMessage>\n<id>1</id>\n<type>MsgTypeRequest</type>\n<operation>";
        body_ += operation;
        body_ += "</operation>\n<senderId></senderId>\n<destinationId></destinationId>\n<msgElement>";
        body_ += value;
        body_ += "</msgElement>\n</NetworkMessage>\n";
        reply_.clear();
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.constData());
        if (curl_easy_perform(curl_) != CURLE_OK) {
            return std::nullopt;
        }
        const qsizetype open = reply_.indexOf("<msgElement");
        const qsizetype from = open < 0 ? -1 : reply_.indexOf('>', open);
        const qsizetype to = from < 0 ? -1 : reply_.indexOf("</msgElement>", from);
        if (to < 0) {
            return std::nullopt;
        }
        return QByteArrayView(reply_).sliced(from + 1, to - from - 1);
    }

private:
    QByteArray url_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    QByteArray body_;
    QByteArray reply_;
};

// The proxy of the run: a tavmesh-server of this process on an ephemeral HTTP port of loopback.
class ProxyServer {
public:
    bool start() {
        server::ServerConfig config;
        config.httpPort = 0;
        config.httpsPort = -1;
        config.threads = 4;
        config.login = QString::fromLatin1(kLogin);
        config.password = QString::fromLatin1(kPassword);
        config.dataDir = dir_.filePath(QStringLiteral("data"));
        config.logLevel = QStringLiteral("ERROR");
        server_ = server::TavmeshServer::create(config);
        if (!server_) {
            return false;
        }
        server::ProxyServiceOptions options;
        options.addresses = std::make_shared<server::AddressAuthority>(server::AddressAuthority::settingsFor(config));
        server::ProxyService::install(std::make_shared<server::ProxyService>(options), *server_->proxy());
        relay_.install(*server_->proxy());
        return server_->start();
    }
    QString address() const {
        return QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_ ? server_->httpPort() : 0);
    }

private:
    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
    FloorRelay relay_;
};

ProxyServer* proxyServer() {
    static ProxyServer* proxy = new ProxyServer;
    return proxy;
}

// The facade, started once with the run's proxy and a naming service of this process; false when
// either does not start.
bool startFacade() {
    static test::NamingInstall naming{std::make_shared<test::FakeNaming>()};
    static ProxyServer* proxy = proxyServer();
    static const bool started =
        proxy->start() &&
        Tavmesh::instance()->startWithLogin(QString::fromLatin1(kLogin), QString::fromLatin1(kPassword),
                                            QStringLiteral("bench"), proxy->address(),
                                            QStringLiteral("https://repository.invalid/repository"), QString(),
                                            2, 2, CommunicationMode::create(1));
    return started;
}

// One transport: an exchange manager of its own on the facade's settings with that mode, and its
// receiver on a thread of its own that serves its sockets.
class Transport {
public:
    Transport(int mode, QString address) : mode_(mode), address_(std::move(address)) {}
    ~Transport() {
        if (receiver_) {
            receiver_->terminateReceiver();
        }
        thread_.cancel();
        thread_.join();
    }
    bool start() {
        const auto facade = startFacade() ? ExchangeManager::fromFacade() : nullptr;
        if (!facade) {
            return false;
        }
        manager_->setProxyAddress(facade->proxyAddress());
        manager_->setUserID(facade->userID());
        manager_->setDeviceID(facade->deviceID());
        manager_->setCommMode(CommunicationMode::create(mode_));
        thread_.start();
        std::atomic<bool> done{false};
        thread_.runLoop()->post([this, &done] {
            receiver_ = manager_->newExchangeReceiverAt(TAVURL::create(address_), QStringLiteral("inbox"), nullptr);
            done = true;
        });
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return receiver_ != nullptr;
    }
    SenderMaker sender() const {
        return [manager = manager_, address = address_] {
            return manager->newExchangeSenderTo(TAVURL::create(address), nullptr);
        };
    }

private:
    int mode_;
    QString address_;
    std::shared_ptr<ExchangeManager> manager_ = std::make_shared<ExchangeManager>();
    platform::Thread thread_{QStringLiteral("BenchReceiver")};
    std::shared_ptr<ExchangeReceiver> receiver_;
};

Transport* socketTransport() {
    static Transport* transport = [] {
        auto* t = new Transport(1, kInbox);
        return t->start() ? t : nullptr;
    }();
    return transport;
}

Transport* proxyTransport() {
    static Transport* transport = [] {
        auto* t = new Transport(3, kProxyInbox);
        return t->start() ? t : nullptr;
    }();
    return transport;
}

// The run's rate in bytes per second, beside the ceiling and, when it was measured, the floor.
double reportAgainstPlain(benchmark::State& state, double total, double floorBytesPerSecond) {
    state.SetBytesProcessed(state.iterations() * kFileSize);
    const double rate = total > 0 ? double(kFileSize) * double(state.iterations()) / total : 0;
    if (plainBytesPerSecond > 0) {
        state.counters["vs_plain"] = rate / plainBytesPerSecond;
    }
    if (floorBytesPerSecond > 0) {
        state.counters["vs_floor"] = rate / floorBytesPerSecond;
    }
    return rate;
}

double runTransfers(benchmark::State& state, const SenderMaker& make, double floorBytesPerSecond = 0) {
    Workspace& w = workspace();
    double total = 0;
    for (auto _ : state) {
        w.clearInbox();
        const double took = sendOnce(QStringLiteral("source.bin"), make);
        if (took < 0) {
            state.SkipWithError("transfer failed");
            return 0;
        }
        total += took;
    }
    return reportAgainstPlain(state, total, floorBytesPerSecond);
}

void ExchangeDirect(benchmark::State& state) {
    runTransfers(state, direct());
}
BENCHMARK(ExchangeDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The transport, started on first use, with the workspace made before it; nothing, with the run
// marked failed, when it does not start.
Transport* startedTransport(benchmark::State& state, Transport* (*transport)()) {
    workspace();
    Transport* started = transport();
    if (started == nullptr) {
        state.SkipWithError("the transport did not start");
    }
    return started;
}

void ExchangeSocket(benchmark::State& state) {
    if (Transport* transport = startedTransport(state, socketTransport)) {
        socketBytesPerSecond = runTransfers(state, transport->sender(), socketFloorBytesPerSecond);
    }
}
BENCHMARK(ExchangeSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ExchangeProxy(benchmark::State& state) {
    if (Transport* transport = startedTransport(state, proxyTransport)) {
        proxyBytesPerSecond = runTransfers(state, transport->sender(), proxyFloorBytesPerSecond);
    }
}

// The proxy's floor: the file as Base64 texts of 100000-byte blocks through the same server, one
// block in flight, the receiver's poll and acknowledgement on a thread of its own.
void StopAndWaitProxy(benchmark::State& state) {
    Workspace& w = workspace();
    if (!startFacade()) {
        state.SkipWithError("the proxy did not start");
        return;
    }
    const QString url = proxyServer()->address();
    double total = 0;
    for (auto _ : state) {
        w.clearInbox();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> failed{false};
        std::thread receiver([&] {
            BareClient client(url);
            const int out = openCopyTarget(w);
            for (qint64 written = 0; written < kFileSize && !failed;) {
                const auto text = client.post(kFloorTake, "");
                if (!text || text->isEmpty()) {
                    failed = true;
                    break;
                }
                const QByteArray block = QByteArray::fromBase64(QByteArray::fromRawData(text->data(), text->size()));
                (void)!::write(out, block.constData(), size_t(block.size()));
                written += block.size();
                failed = failed || !client.post(kFloorAck, "1");
            }
            ::close(out);
        });
        {
            BareClient client(url);
            const int in = ::open(QFile::encodeName(w.source).constData(), O_RDONLY);
            QByteArray buffer(qsizetype(kCopyChunk), '\0');
            ssize_t n = 0;
            while (!failed && (n = ::read(in, buffer.data(), kCopyChunk)) > 0) {
                const QByteArray text = QByteArray::fromRawData(buffer.constData(), qsizetype(n)).toBase64();
                const auto answer = client.post(kFloorPut, text);
                failed = failed || !answer || *answer != "0";
            }
            ::close(in);
        }
        receiver.join();
        if (failed) {
            state.SkipWithError("floor transfer failed");
            return;
        }
        total += seconds(std::chrono::steady_clock::now() - start);
    }
    proxyFloorBytesPerSecond = double(kFileSize) * double(state.iterations()) / total;
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["vs_plain"] = proxyFloorBytesPerSecond / std::max(1.0, plainBytesPerSecond);
}
BENCHMARK(StopAndWaitProxy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ExchangeProxy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Constant memory: a sparse 3 GiB file over the socket transport, block by block; the peak resident
// size of the process (both sides) before and after.
void Exchange3GiB(benchmark::State& state) {
    Transport* transport = startedTransport(state, socketTransport);
    if (transport == nullptr) {
        return;
    }
    Workspace& w = workspace();
    const QString big = w.dir.path() + QStringLiteral("/docs/big.bin");
    QFile(big).open(QIODevice::WriteOnly);
    QFile::resize(big, kBigFileSize);
    const long before = peakRssKiB();
    double total = 0;
    for (auto _ : state) {
        w.clearInbox();
        const double took = sendOnce(QStringLiteral("big.bin"), transport->sender());
        if (took < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        total += took;
    }
    w.clearInbox();
    QFile::remove(big);
    state.SetBytesProcessed(state.iterations() * kBigFileSize);
    state.counters["peak_rss_before_MiB"] = double(before) / 1024.0;
    state.counters["peak_rss_after_MiB"] = double(peakRssKiB()) / 1024.0;
}
BENCHMARK(Exchange3GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void printAim(const char* name, double rate, double floor) {
    if (rate <= 0 || floor <= 0) {
        std::printf("aim %s: not measured -> missed\n", name);
        return;
    }
    const double ratio = rate / floor;
    std::printf("aim %s: %.3f of the stop-and-wait floor (%.1f vs %.1f MB/s) vs %.1f -> %s\n", name, ratio,
                rate / 1e6, floor / 1e6, kAimVsFloor, ratio >= kAimVsFloor ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv) {
    return tavmesh::bench::runBenchmarks(argc, argv, [] {
        std::fflush(stdout);
        printAim("exchange_socket_vs_floor", socketBytesPerSecond, socketFloorBytesPerSecond);
        printAim("exchange_proxy_vs_floor", proxyBytesPerSecond, proxyFloorBytesPerSecond);
    });
}
