// A room of anna and ben, each signed in with a login of their own, against a second user who, while
// ben is out of reach over a restart of the server, tries every one of his addresses at once: to
// receive his voice and his pushes, to send as him, to relay from his address, and to register an
// entry owned by anna spelt in capitals. Each is refused, nothing meant for ben reaches her, and ben,
// back, hears anna and sees the next member join.
#include "core/NetworkMessageXml.h"
#include "platform/audio/ALaw.h"
#include "platform/audio/WavFile.h"
#include "server/MessageCodec.h"
#include "tests/e2e/RoomIntruderEndToEnd.h"

#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

using server::ProxyService;
using server::RepositoryService;
using server::StreamingService;

const QString kOk = QStringLiteral("ok");
const QString kAddressInUse = QString::fromLatin1(StreamingService::kReasonAddressInUse);
const QString kForeignSource = QString::fromLatin1(StreamingService::kReasonForeignSource);

// The second user at the proxy and the streaming proxy, in raw requests.
class ProxiesIntruder {
public:
    // base: the server's address with a closing "/".
    ProxiesIntruder(const QString& base, QString caFile)
        : proxy_(base + QStringLiteral("proxy")), streaming_(base + QStringLiteral("proxySt")), caFile_(std::move(caFile)) {}

    bool signIn() {
        session_ = TwoUsers::certificateLogin(proxy_, caFile_);
        return !session_.isEmpty();
    }
    // "ok" or the refusal's reason; the receiver key goes into key.
    QString receiveAtProxy(const QString& address, QString* key = nullptr) {
        const auto reply = proxy(ProxyService::kStartReceiverMux,
                                 {{"sourceID", address}, {"isKeepMessages", "true"}, {"isForceNewTunnel", "true"}});
        if (key && reply.value(0) == kOk) {
            *key = reply.value(2);
        }
        return reply.value(0);
    }
    QString relayFrom(const QString& source, const QString& destination) {
        return proxy(ProxyService::kOpenConnection, {{"sourceID", source}, {QString(), destination}}).value(0);
    }
    QString receiveAtStreaming(const QString& address) {
        return outcome(streamingExchange(StreamingService::kStartReceiverSt,
                                         {{"sourceID", address}, {"isKeepMessages", "false"}, {"isForceNewTunnel", "true"}}));
    }
    // The refusal's reason, or "held open" for a download the server kept open.
    QString download(const QString& address) {
        const HttpReply reply = postBytes(streaming_, streamingRequest(StreamingService::kGetServiceMessageSt,
                                                                       {{"receiverID", address}})->encode(), caFile_);
        if (!reply.transferred) {
            return QStringLiteral("held open");
        }
        return outcome(server::MessageCodec::decode(reply.body));
    }
    // The destination of every message one poll of the key brought.
    QStringList poll(const QString& key) {
        NetworkMessageXml request(QStringLiteral("REQID_3"), QString::fromLatin1(ProxyService::kGetServiceMessageMux),
                                  QStringLiteral("MsgTypeRequest"), QString());
        request.addPayload(session_, QStringLiteral("sessionID"));
        request.addPayload(key, QStringLiteral("proxyRecvKey"));
        const HttpReply reply = postBytes(proxy_, request.encode(), caFile_);
        QStringList destinations;
        for (qsizetype at = 0; at + 4 <= reply.body.size();) {
            const qsizetype length = qFromBigEndian<quint32>(reply.body.constData() + at);
            if (const auto message = NetworkMessageXml::create(reply.body.mid(at + 4, length))) {
                destinations << message->destinationId();
            }
            at += 4 + length;
        }
        return destinations;
    }

private:
    static QString outcome(const std::shared_ptr<NetworkMessage>& reply) {
        if (!reply) {
            return QStringLiteral("(no reply)");
        }
        return reply->msgType() == QLatin1String("MsgTypeResponse") ? kOk
                                                                    : server::MessageValues::at(*reply, 0);
    }
    // "ok" and the reply's values, or the reason of the refusal.
    QStringList proxy(const char* operation, const QList<std::pair<QString, QString>>& params) {
        NetworkMessageXml request(QStringLiteral("REQID_2"), QString::fromLatin1(operation),
                                  QStringLiteral("MsgTypeRequest"), QString());
        request.addPayload(session_, QStringLiteral("sessionID"));
        for (const auto& [key, value] : params) {
            request.addPayload(value, key);
        }
        const auto reply = ServerFixture::exchange(proxy_, request, caFile_);
        QStringList values{outcome(reply)};
        for (int i = 0; reply && i < server::MessageValues::count(*reply); ++i) {
            values << server::MessageValues::at(*reply, i);
        }
        return values;
    }
    std::shared_ptr<NetworkMessage> streamingRequest(const char* operation,
                                                     const QList<std::pair<QString, QString>>& params) const {
        auto request = server::MessageCodec::create(server::MessageForm::Binary);
        request->setMsgID(QStringLiteral("REQID_4"));
        request->setMsgType(QStringLiteral("MsgTypeRequest"));
        request->setMsgOperation(QString::fromLatin1(operation));
        request->addPayload(session_, QStringLiteral("sessionID"));
        for (const auto& [key, value] : params) {
            request->addPayload(value, key);
        }
        return request;
    }
    std::shared_ptr<NetworkMessage> streamingExchange(const char* operation,
                                                      const QList<std::pair<QString, QString>>& params) {
        return ServerFixture::exchange(streaming_, *streamingRequest(operation, params), caFile_);
    }

    const QString proxy_;
    const QString streaming_;
    const QString caFile_;
    QString session_;
};

class RoomAddresses : public RoomIntruderEndToEnd {
protected:
    void SetUp() override {
        RoomIntruderEndToEnd::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        usePersonalLogins();
    }
    // A member whose microphone plays a steady tone.
    Member& talker(const QString& name) {
        QVector<std::int16_t> signal;
        for (int i = 0; i < 60 * platform::audio::ALaw::kSampleRate; ++i) {
            signal.append(std::int16_t(6000 * std::sin(2 * M_PI * 500 * i / platform::audio::ALaw::kSampleRate)));
        }
        const QString path = dir_.filePath(name + "-signal.wav");
        platform::audio::WavFile::write(path, signal);
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("TAVMESH_AUDIO_FAKE_SIGNAL"), path);
        return member(name, extra);
    }
};

TEST_F(RoomAddresses, WithBenAwayOverARestartNothingOfHisGoesToAnotherUserAndBenBackHearsAnnaAndSeesTheNextJoin) {
    Member& anna = talker("anna");
    anna.enter("lobby", "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    Member& ben = member("ben");
    ben.enter("lobby");
    ASSERT_TRUE(ben.waitForCallback("join"));
    ASSERT_TRUE(ben.waitForMembers({anna.address(), ben.address()}));
    ASSERT_TRUE(anna.waitForMembers({anna.address(), ben.address()}));

    // Every address ben receives at or sends from: his member address (his voice receiver), his
    // voice sender and the push addresses he receives at.
    QStringList bens{ben.address(), QString(ben.address()).replace("/localReceiver/", "/localSender/")};
    for (const QString& address : services_.proxy->receivers().addresses()) {
        if (address.contains(ben.login()) && !bens.contains(address)) {
            bens << address;
        }
    }
    ASSERT_GT(bens.size(), 2) << "ben's push address";

    ASSERT_TRUE(ben.suspend());
    stopServer();
    startServer();
    ASSERT_FALSE(HasFatalFailure());

    // At once after the start, before anyone else came back.
    ProxiesIntruder carol(base(), caFile());
    ASSERT_TRUE(carol.signIn());
    RoomIntruder repository(base(), caFile());
    ASSERT_TRUE(repository.signIn());
    const QString carols = "tavurl://dev-carol:" + RoomIntruder::login() + "/tavBrokerSubscriber/notification/push_x";
    QString key;
    ASSERT_EQ(carol.receiveAtProxy(carols, &key), kOk) << "her own address";
    for (const QString& address : bens) {
        SCOPED_TRACE(address.toStdString());
        EXPECT_EQ(carol.receiveAtProxy(address), kAddressInUse);
        EXPECT_EQ(carol.relayFrom(address, carols), kForeignSource);
        EXPECT_EQ(carol.receiveAtStreaming(address), kAddressInUse);
        EXPECT_EQ(repository.streamFrom(address), kForeignSource);
    }
    EXPECT_EQ(carol.download(ben.address()), QString::fromLatin1(StreamingService::kReasonReceiver));
    const QString annaInCapitals = QString(anna.address()).replace("tavurl://", "TAVURL://");
    EXPECT_EQ(repository.registerEntry(QStringLiteral("a-room-of-carols"), annaInCapitals),
              QString::fromLatin1(RepositoryService::kReasonOwner));

    // Ben back: anna is heard, and the next member's admission reaches him.
    ASSERT_TRUE(ben.resume());
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(ben.waitForCallback("receiving 1 " + anna.address())) << "ben hears anna";
    EXPECT_EQ(anna.ask("release", "released"), "released");
    Member& cy = member("cy");
    cy.enter("lobby");
    EXPECT_TRUE(cy.waitForCallback("join"));
    EXPECT_TRUE(ben.waitForMembers({anna.address(), ben.address(), cy.address()})) << "ben sees cy join";

    const QStringList taken = carol.poll(key);
    for (const QString& address : bens) {
        EXPECT_FALSE(taken.contains(address)) << address.toStdString();
    }
}

} // namespace
