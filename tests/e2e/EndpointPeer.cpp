// A receiver endpoint in a process of its own, driven by an end-to-end test through its standard
// streams. Arguments: the naming folder shared with the test, the receiver's address, its mode, and
// optionally the proxy address (then the login is "peer@x.org" with the password "pw").
// It prints "READY" once the receiver runs, then one line per delivery:
//   MESSAGE <number> <from> <payload in Base64>
//   REQUEST <number> <from> <payload in Base64>
// and answers each request with "echo:" followed by the payload. It stops the receiver and exits
// when its standard input ends.
#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "core/Tavmesh.h"
#include "tests/support/FileNaming.h"
#include "tests/support/FakeNaming.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using namespace tavmesh;

namespace {

struct PrintingListener : ReceiverListener {
    static void print(const char* kind, int number, const QString& from, const QByteArray& data) {
        std::printf("%s %d %s %s\n", kind, number, qPrintable(from), data.toBase64().constData());
        std::fflush(stdout);
    }
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override {
        return true;
    }
    std::optional<QByteArray> receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>&, int number,
                                                             const QString& from, const QByteArray& data) override {
        print("REQUEST", number, from, data);
        return QByteArray("echo:") + data;
    }
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int number, const QString& from,
                                 const QByteArray& data) override {
        print("MESSAGE", number, from, data);
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 5) {
        std::fprintf(stderr, "usage: %s <naming folder> <address> <mode> [<proxy address>]\n", argv[0]);
        return 2;
    }
    const QString proxy = args.size() == 5 ? args[4] : QStringLiteral("https://proxy.invalid/proxy");
    test::NamingInstall naming(std::make_shared<test::FileNaming>(args[1]));
    if (!Tavmesh::instance()->startWithLogin(QStringLiteral("peer@x.org"), QStringLiteral("pw"), QStringLiteral("peer"),
                                             proxy, QStringLiteral("https://repository.invalid/repository"), QString(),
                                             2, 2, CommunicationMode::create(1))) {
        return 1;
    }
    auto listener = std::make_shared<PrintingListener>();
    auto receiver = CommunicationManager::instance()->createReceiverWithTAVURL(
        TAVURL::create(args[2]), CommunicationMode::create(args[3].toInt()),
        std::make_shared<CommunicationOptions>(), listener);
    if (!receiver) {
        std::fprintf(stderr, "the receiver did not start\n");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            receiver->stopReceiver();
            app.quit();
        }
    });
    const int status = app.exec();
    Tavmesh::stop();
    return status;
}
