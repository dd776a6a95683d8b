#pragma once

#include "communication/CommunicationManager.h"
#include "communication/EndpointMessage.h"
#include "communication/ReceiverListener.h"
#include "communication/SenderListener.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"
#include "tests/communication/FakePlugin.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {

inline const QString kAlice = QStringLiteral("tavurl://phone-a:alice@x.org/sondrel/voice/main");
inline const QString kBob = QStringLiteral("tavurl://phone-b:bob@x.org/sondrel/voice/main");
inline const QString kCarol = QStringLiteral("tavurl://phone-c:carol@x.org/sondrel/voice/main");
inline const QString kProxy = QStringLiteral("https://proxy.test/proxy");

inline std::shared_ptr<TAVURL> url(const QString& text) {
    return TAVURL::create(text);
}

inline std::shared_ptr<CommunicationMode> mode(int digits) {
    return CommunicationMode::create(digits);
}

struct Delivery {
    QString kind; // "message", "request", "reply"
    int number = 0;
    QString from;
    QByteArray data;
};

// A receiver's listener that records what it gets; `reply` answers requests (nothing: not implemented).
struct RecordingReceiverListener : ReceiverListener {
    bool accept = true;
    std::optional<QByteArray> reply = QByteArray("answer");
    std::mutex mutex;
    QList<Delivery> deliveries;
    QStringList asked;
    QList<int> statuses;

    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString& from) override {
        std::lock_guard lock(mutex);
        asked.append(from);
        return accept;
    }
    bool newStatus(int status, const std::shared_ptr<TavReceiver>&) override {
        std::lock_guard lock(mutex);
        statuses.append(status);
        return true;
    }
    std::optional<QByteArray> receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>&, int number,
                                                             const QString& from, const QByteArray& data) override {
        std::lock_guard lock(mutex);
        deliveries.append({QStringLiteral("request"), number, from, data});
        return reply;
    }
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int number, const QString& from,
                                 const QByteArray& data) override {
        std::lock_guard lock(mutex);
        deliveries.append({QStringLiteral("message"), number, from, data});
        return true;
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return deliveries.size();
    }
};

struct RecordingSenderListener : SenderListener {
    std::mutex mutex;
    QList<Delivery> replies;

    void senderReceivedMessageResponse(const std::shared_ptr<TavSender>&, int number, const QString& from,
                                       const QByteArray& data) override {
        std::lock_guard lock(mutex);
        replies.append({QStringLiteral("reply"), number, from, data});
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
};

inline std::shared_ptr<NetworkMessageXml> endpointMessage(const QString& id, const QString& type, const QString& operation,
                                                          const QString& sender, const QByteArray& payload,
                                                          const QList<std::pair<QString, QString>>& texts = {}) {
    auto message = std::make_shared<NetworkMessageXml>(id, operation, type, sender);
    message->addPayloadRaw(payload, QLatin1String(EndpointMessage::kContentMsgStr));
    for (const auto& [key, value] : texts) {
        message->addPayload(value, key);
    }
    return message;
}

inline std::shared_ptr<NetworkMessageXml> reply(const QString& id, const QString& from, const QString& connectionId,
                                                const QByteArray& payload) {
    return endpointMessage(id, QLatin1String(kMsgTypeResponse), QLatin1String(EndpointMessage::kSendResponseData),
                           from, payload, {{QLatin1String(EndpointMessage::kSenderConnectionId), connectionId}});
}

// The facade started with a proxy address, a naming service of the test's own and, unless told
// otherwise, fake plug-ins for both transports.
class EndpointTest : public ::testing::Test {
protected:
    explicit EndpointTest(bool fakeSocket = true) : transports_(fakeSocket) {}

    void SetUp() override {
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"),
                                                        QStringLiteral("dev"), kProxy, QStringLiteral("https://r"),
                                                        QString(), 2, 2, mode(13)));
    }
    void TearDown() override { Tavmesh::stop(); }

    static std::shared_ptr<CommunicationManager> manager() { return CommunicationManager::instance(); }
    std::shared_ptr<TavReceiver> receiver(const QString& address, int digits) {
        return manager()->createReceiverWithTAVURL(url(address), mode(digits), options_, receiverListener_);
    }
    std::shared_ptr<TavSender> sender(const QString& from, const QString& to, int digits) {
        return manager()->createSenderFrom(url(from), url(to), mode(digits), options_, senderListener_);
    }

    std::shared_ptr<FakeNaming> naming_ = std::make_shared<FakeNaming>();
    NamingInstall namingInstall_{naming_};
    FakeTransports transports_;
    std::shared_ptr<CommunicationOptions> options_ = std::make_shared<CommunicationOptions>();
    std::shared_ptr<RecordingReceiverListener> receiverListener_ = std::make_shared<RecordingReceiverListener>();
    std::shared_ptr<RecordingSenderListener> senderListener_ = std::make_shared<RecordingSenderListener>();
};

} // namespace tavmesh::test
