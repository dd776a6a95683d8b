// The socket transport's reading side and the endpoints behind it: any byte stream is cut into
// frames exactly as a socket server reads it. A stream is either broken off or yields messages,
// each of which must frame, read back and encode to the same bytes again; each is then handed to a
// receiver, a reply receiver and a sender as a transport would, and every reply they write must be
// a response message that reads back.
#include "communication/CommunicationManager.h"
#include "communication/EndpointMessage.h"
#include "communication/LengthFraming.h"
#include "communication/PluginRegistry.h"
#include "communication/SocketFrameReader.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "communication/TavSenderReceiver.h"
#include "core/Tavmesh.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeNaming.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>

using namespace tavmesh;

namespace {

// The addresses of the seed frames.
const QString kReceiver = QStringLiteral("tavurl://phone-b:bob@example.org/sondrel/voice/main");
const QString kSender = QStringLiteral("tavurl://phone-a:alice@example.org/sondrel/voice/main");

void checkReply(const QByteArray& bytes) {
    const auto reply = NetworkMessageXml::create(bytes);
    if (!reply || reply->msgType() != QLatin1String(kMsgTypeResponse)) {
        fuzz::fail("an endpoint wrote a reply that is no response");
    }
}

// A duplex transport that takes everything and checks what it is given to write back.
struct CheckingPlugin : PluginInterface {
    int startSenderForConnection(const std::shared_ptr<TavConnection>& conn, const QList<std::shared_ptr<ResolvInfo>>& d,
                                 const std::shared_ptr<CommunicationOptions>&) override {
        for (const auto& destination : d) {
            conn->addDestination(destination);
        }
        return 0;
    }
    int sendData(const QByteArray& data) override {
        const auto message = NetworkMessageXml::create(data);
        if (!message) {
            fuzz::fail("an endpoint sent bytes that are no message");
        }
        if (message->msgOperation() == QLatin1String(EndpointMessage::kSendResponseData)) {
            checkReply(data);
        }
        return 0;
    }
    QByteArray sendSyncRequest(const QByteArray&) override { return {}; }
    int sendSyncResponse(const QByteArray& data, int) override {
        checkReply(data);
        return 0;
    }
    int terminate() override { return 0; }
    int startReceiverForConnection(const std::shared_ptr<TavConnection>&, const std::shared_ptr<CommunicationOptions>&,
                                   const std::shared_ptr<MessageCallback>&) override {
        return 0;
    }
    int addMulticastReceiver(const std::shared_ptr<ResolvInfo>&, const std::shared_ptr<TavConnection>&,
                             const std::shared_ptr<CommunicationOptions>&) override {
        return 0;
    }
    int addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>&, const std::shared_ptr<TavConnection>&,
                              const std::shared_ptr<CommunicationOptions>&) override {
        return 0;
    }
    int addUnicastReceiver(const std::shared_ptr<ResolvInfo>&, const std::shared_ptr<TavConnection>&,
                           const std::shared_ptr<CommunicationOptions>&) override {
        return -5;
    }
    int addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>&, const std::shared_ptr<TavConnection>&,
                            const std::shared_ptr<CommunicationOptions>&) override {
        return -5;
    }
    bool isDuplex() const override { return true; }
    bool isBlocking() const override { return true; }
    bool isMulticast() const override { return true; }
};

struct AnsweringListener : ReceiverListener, SenderListener {
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override { return true; }
    std::optional<QByteArray> receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>&, int, const QString&,
                                                             const QByteArray& data) override {
        return data;
    }
    void senderReceivedMessageResponse(const std::shared_ptr<TavSender>&, int, const QString&, const QByteArray&) override {}
};

struct Endpoints {
    std::shared_ptr<test::FakeNaming> naming = std::make_shared<test::FakeNaming>();
    test::NamingInstall install{naming};
    std::shared_ptr<AnsweringListener> listener = std::make_shared<AnsweringListener>();
    std::shared_ptr<TavReceiver> receiver;
    std::shared_ptr<TavSender> sender;
    std::shared_ptr<TavReceiver> replyReceiver;
};

Endpoints* endpoints = nullptr;

void deliver(const std::shared_ptr<NetworkMessageXml>& message) {
    for (const auto& target : {std::static_pointer_cast<MessageCallback>(endpoints->receiver),
                               std::static_pointer_cast<MessageCallback>(endpoints->replyReceiver),
                               std::static_pointer_cast<MessageCallback>(endpoints->sender)}) {
        target->receivedMessage(std::make_shared<MessageCallbackData>(message, 0));
    }
}

void checkFramedAgain(const NetworkMessageXml& message) {
    const QByteArray encoded = message.encode();
    const QByteArray framed = LengthFraming::frame(encoded);
    if (LengthFraming::lengthOf(framed.left(LengthFraming::kLengthSize)) != quint32(encoded.size())) {
        fuzz::fail("a frame does not announce its length");
    }
    if (encoded.size() > qsizetype(LengthFraming::kMaxFrameLength)) {
        return;
    }
    SocketFrameReader reader;
    if (reader.take(framed.left(LengthFraming::kLengthSize)) != SocketFrameReader::Outcome::NeedMore ||
        reader.take(framed.mid(LengthFraming::kLengthSize)) != SocketFrameReader::Outcome::Message) {
        fuzz::fail("a message's own frame is refused");
    }
    fuzz::checkRoundTrip<NetworkMessageXml>(*reader.message(), encoded);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::silenceLog();
    static QCoreApplication app(*argc, *argv);
    PluginRegistry::install(CommunicationMode::kProxy,
                            PluginRegistry::Transport{QStringLiteral("checking"),
                                                      [] { return std::make_shared<CheckingPlugin>(); }, {}});
    Tavmesh::instance()->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"), QStringLiteral("fuzz"),
                                        QStringLiteral("https://proxy.invalid/p"), QStringLiteral("https://r.invalid/r"),
                                        QString(), 2, 2, CommunicationMode::create(3));
    endpoints = new Endpoints;
    const auto mode = CommunicationMode::create(3);
    const auto options = std::make_shared<CommunicationOptions>();
    endpoints->receiver = TavReceiver::create(TAVURL::create(kReceiver), QStringLiteral("https://proxy.invalid/p"),
                                              mode, options, endpoints->listener);
    endpoints->sender = TavSender::create(TAVURL::create(kSender), TAVURL::create(kReceiver), mode, options,
                                          endpoints->listener);
    if (!endpoints->receiver || !endpoints->sender || endpoints->sender->sendRequestData("first") <= 0) {
        fuzz::fail("the endpoints did not start");
    }
    endpoints->replyReceiver = CommunicationManager::instance()->getTavReceiverFromSourceID(TAVURL::create(kSender));
    if (!endpoints->replyReceiver) {
        fuzz::fail("no reply receiver");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray stream(reinterpret_cast<const char*>(data), qsizetype(size));
    SocketFrameReader reader;
    qsizetype at = 0;
    while (stream.size() - at >= reader.expected()) {
        const qsizetype wanted = reader.expected();
        if (wanted < 1 || wanted > qsizetype(LengthFraming::kMaxFrameLength)) {
            fuzz::fail("the reader asks for a read outside the frame limits");
        }
        const SocketFrameReader::Outcome outcome = reader.take(stream.mid(at, wanted));
        at += wanted;
        if (outcome == SocketFrameReader::Outcome::Close) {
            break;
        }
        if (outcome == SocketFrameReader::Outcome::Message) {
            if (reader.body().isEmpty() || !reader.message()) {
                fuzz::fail("a message without its bytes");
            }
            checkFramedAgain(*reader.message());
            deliver(reader.message());
        }
    }
    return 0;
}
