// One side of file exchange in a process of its own, driven by an end-to-end test through its
// standard streams. Arguments: the naming folder shared with the test, the device id, the mode, and
// optionally the proxy address (then the login is "peer@x.org" with the password "pw"); the file
// store's roots come from the environment (TAVMESH_DOCUMENTS_DIR, TAVMESH_APP_SUPPORT_DIR).
// Commands, one a line:
//   receive <address> <home folder>   a receiver; answers "READY" or "FAILED"
//   free <bytes>                      the free space the receiver sees from now on; "OK"
//   stop                              terminates the receiver; "STOPPED <1|0>"
//   send <destination> <path>         sends the file on a thread of its own; "RESULT <1|0|none>" at the end
//   pause-after <n>, cancel-after <n> what the sender does once block n is acknowledged; "OK"
//   resume                            resumes a paused transfer; "RESUMED <1|0>"
// Events: "SND accepted|sent <n>|paused|completed|aborted|refused|interrupted", and
// "RCV offer <local name> <last block>|completed <local name>|interrupted <local name>|aborted".
// It exits when its standard input ends.
#include "core/CommunicationMode.h"
#include "core/Tavmesh.h"
#include "exchange/ExchangeManager.h"
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeSender.h"
#include "platform/runloop/Thread.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/FileNaming.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

using namespace tavmesh;

namespace {

void say(const QString& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

struct SenderEvents : ExchangeSenderListener {
    std::atomic<int> pauseAfter{-1};
    std::atomic<int> cancelAfter{-1};
    std::weak_ptr<ExchangeSender> sender;

    void exchangeSndAborted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        say(QStringLiteral("SND aborted"));
    }
    void exchangeRefused(const std::shared_ptr<ExchangeSessionMutable>&) override {
        say(QStringLiteral("SND refused"));
    }
    void exchangeAccepted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        say(QStringLiteral("SND accepted"));
    }
    void exchangeSndInterrupted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        say(QStringLiteral("SND interrupted"));
    }
    void exchangeBlockSent(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        const int block = session->lastBlock();
        say(QStringLiteral("SND sent %1").arg(block));
        const auto current = sender.lock();
        if (current && block == pauseAfter.load() && current->pauseExchange()) {
            say(QStringLiteral("SND paused"));
        }
        if (current && block == cancelAfter.load()) {
            current->cancelExchange();
        }
    }
    void exchangeSndCompleted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        say(QStringLiteral("SND completed"));
    }
};

struct ReceiverEvents : ExchangeReceiverListener {
    void exchangeRcvAborted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        say(QStringLiteral("RCV aborted"));
    }
    std::optional<bool> exchangeDoAccept(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        say(QStringLiteral("RCV offer %1 %2").arg(session->localFileName()).arg(session->lastBlock()));
        return true;
    }
    void exchangeRcvCompleted(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        say(QStringLiteral("RCV completed %1").arg(session->localFileName()));
    }
    void exchangeRcvInterrupted(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        say(QStringLiteral("RCV interrupted %1").arg(session->localFileName()));
    }
};

class Peer {
public:
    void handle(const QStringList& words) {
        const QString command = words.value(0);
        if (command == QLatin1String("receive") && words.size() == 3) {
            receiver_ = ExchangeManager::fromFacade()->newExchangeReceiverAt(
                TAVURL::create(words[1]), words[2], std::make_shared<ReceiverEvents>());
            say(receiver_ ? QStringLiteral("READY") : QStringLiteral("FAILED"));
        } else if (command == QLatin1String("free") && words.size() == 2 && receiver_) {
            const qint64 free = words[1].toLongLong();
            receiver_->setFreeSpaceProbe([free] { return free; });
            say(QStringLiteral("OK"));
        } else if (command == QLatin1String("stop") && receiver_) {
            say(QStringLiteral("STOPPED %1").arg(receiver_->terminateReceiver() ? 1 : 0));
            receiver_.reset();
        } else if (command == QLatin1String("pause-after") && words.size() == 2) {
            events_->pauseAfter = words[1].toInt();
            say(QStringLiteral("OK"));
        } else if (command == QLatin1String("cancel-after") && words.size() == 2) {
            events_->cancelAfter = words[1].toInt();
            say(QStringLiteral("OK"));
        } else if (command == QLatin1String("resume")) {
            const auto sender = events_->sender.lock();
            say(QStringLiteral("RESUMED %1").arg(sender && sender->resumeExchange() ? 1 : 0));
        } else if (command == QLatin1String("send") && words.size() == 3) {
            send(words[1], words[2]);
        } else {
            say(QStringLiteral("UNKNOWN %1").arg(words.join(QLatin1Char(' '))));
        }
    }
    // A transfer still running is cancelled first.
    void finish() {
        if (sending_ && !sending_->isFinished()) {
            if (const auto sender = events_->sender.lock()) {
                sender->cancelExchange();
            }
        }
        waitForSending();
        if (receiver_) {
            receiver_->terminateReceiver();
        }
    }

private:
    // The sending thread's listener calls need the main loop (this thread) until it ends.
    void waitForSending() {
        if (sending_) {
            platform::RunLoop::main()->runUntil([this] { return sending_->isFinished(); },
                                                platform::RunLoop::Clock::now() + std::chrono::seconds(60));
            sending_->join();
            sending_.reset();
        }
    }
    void send(const QString& destination, const QString& path) {
        waitForSending();
        auto sender =
            ExchangeManager::fromFacade()->newExchangeSenderTo(TAVURL::create(destination), events_);
        if (!sender) {
            say(QStringLiteral("RESULT none"));
            return;
        }
        events_->sender = sender;
        sending_ = std::make_unique<platform::Thread>(QStringLiteral("PeerSender"), [sender, path] {
            const bool ok = sender->sendFile(path);
            sender->terminateSender();
            say(QStringLiteral("RESULT %1").arg(ok ? 1 : 0));
        });
        sending_->start();
    }

    std::shared_ptr<SenderEvents> events_ = std::make_shared<SenderEvents>();
    std::shared_ptr<ExchangeReceiver> receiver_;
    std::unique_ptr<platform::Thread> sending_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 5) {
        std::fprintf(stderr, "usage: %s <naming folder> <device id> <mode> [<proxy address>]\n", argv[0]);
        return 2;
    }
    const QString proxy = args.size() == 5 ? args[4] : QStringLiteral("https://proxy.invalid/proxy");
    test::NamingInstall naming(std::make_shared<test::FileNaming>(args[1]));
    if (!Tavmesh::instance()->startWithLogin(QStringLiteral("peer@x.org"), QStringLiteral("pw"), args[2], proxy,
                                             QStringLiteral("https://repository.invalid/repository"),
                                             QString(), 2, 2, CommunicationMode::create(args[3].toInt())) ||
        !ExchangeManager::fromFacade()) {
        std::fprintf(stderr, "the middleware did not start\n");
        return 1;
    }
    say(QStringLiteral("STARTED"));

    Peer peer;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (!line.isEmpty()) {
                peer.handle(line.split(QLatin1Char(' ')));
            }
        }
    });
    const int status = app.exec();
    peer.finish();
    Tavmesh::stop();
    return status;
}
