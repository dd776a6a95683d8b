// File exchange throughput: a 100 MB file sent block by block, beside the floor of the same run, a
// plain copy of the file over a loopback TCP socket (read, send, receive, write). Each exchange
// figure carries its ratio to that floor ("vs_plain"): without a transport (the exchange's own cost),
// over the socket transport, and through the proxy of an in-process tavmesh-server over HTTP on
// loopback; both sides in this process. "Exchange3GiB" sends a sparse 3 GiB file over the socket
// transport and reports the peak resident memory before and after it.
#include "bench/BenchServer.h"
#include "core/FileManager.h"
#include "core/Tavmesh.h"
#include "exchange/ExchangeManager.h"
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeSender.h"
#include "platform/Paths.h"
#include "platform/runloop/Thread.h"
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
#include <fcntl.h>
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

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The floor: the file read and written in blocks of the exchange's size, through a loopback socket.
void PlainTcpCopy(benchmark::State& state) {
    Workspace& w = workspace();
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(server, 1);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    double total = 0;
    for (auto _ : state) {
        w.clearInbox();
        const auto start = std::chrono::steady_clock::now();
        std::thread receiver([&] {
            const int connection = ::accept(server, nullptr, nullptr);
            const QByteArray target = QFile::encodeName(w.inbox() + QStringLiteral("/copy.bin"));
            const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::vector<char> buffer(kCopyChunk);
            ssize_t n = 0;
            while ((n = ::read(connection, buffer.data(), buffer.size())) > 0) {
                (void)!::write(out, buffer.data(), size_t(n));
            }
            ::close(out);
            ::close(connection);
        });
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const int in = ::open(QFile::encodeName(w.source).constData(), O_RDONLY);
        std::vector<char> buffer(kCopyChunk);
        ssize_t n = 0;
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t s = ::write(client, buffer.data() + sent, size_t(n - sent));
                if (s <= 0) {
                    break;
                }
                sent += s;
            }
        }
        ::close(in);
        ::close(client);
        receiver.join();
        total += seconds(std::chrono::steady_clock::now() - start);
    }
    ::close(server);
    plainBytesPerSecond = double(kFileSize) * double(state.iterations()) / total;
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
        server::ProxyService::install(std::make_shared<server::ProxyService>(), *server_->proxy());
        return server_->start();
    }
    QString address() const {
        return QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_ ? server_->httpPort() : 0);
    }

private:
    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
};

// The facade, started once with the run's proxy and a naming service of this process; false when
// either does not start.
bool startFacade() {
    static test::NamingInstall naming{std::make_shared<test::FakeNaming>()};
    static ProxyServer* proxy = new ProxyServer;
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

void reportAgainstPlain(benchmark::State& state, double total) {
    state.SetBytesProcessed(state.iterations() * kFileSize);
    if (plainBytesPerSecond > 0 && total > 0) {
        state.counters["vs_plain"] =
            (double(kFileSize) * double(state.iterations()) / total) / plainBytesPerSecond;
    }
}

void runTransfers(benchmark::State& state, const SenderMaker& make) {
    Workspace& w = workspace();
    double total = 0;
    for (auto _ : state) {
        w.clearInbox();
        const double took = sendOnce(QStringLiteral("source.bin"), make);
        if (took < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        total += took;
    }
    reportAgainstPlain(state, total);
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
        runTransfers(state, transport->sender());
    }
}
BENCHMARK(ExchangeSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ExchangeProxy(benchmark::State& state) {
    if (Transport* transport = startedTransport(state, proxyTransport)) {
        runTransfers(state, transport->sender());
    }
}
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

} // namespace

int main(int argc, char** argv) {
    return tavmesh::bench::runBenchmarks(argc, argv);
}
