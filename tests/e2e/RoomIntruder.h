// A second user against Sondrel's rooms: signed in with a certificate login of its own, it talks
// to the broker in raw requests, as a hostile client would.
#pragma once

#include "broker/BrokerUtils.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceParam.h"
#include "platform/security/OpenSsl.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/server/ClientRsa.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/TestPki.h"

#include <QStringList>

namespace tavmesh::test {

class RoomIntruder {
public:
    RoomIntruder(QString brokerUrl, QString caFile) : url_(std::move(brokerUrl)), caFile_(std::move(caFile)) {}

    static QString login() { return QString::fromLatin1(TwoUsers::kCertificateUser); }

    bool signIn() {
        const platform::EvpPkey key = platform::OpenSsl::privateKeyFromPem(TestPki::shared().user.privateKey);
        const QString challenge = value(exchange("CertificateStartSessionLogin", {{nullptr, login()}}), 0);
        if (!key || challenge.isEmpty()) {
            return false;
        }
        const QString text = QStringLiteral("-1#%1#%2").arg(challenge, url_);
        const QString enciphered =
            value(exchange("CertificateEndSessionLogin", {{nullptr, text}, {nullptr, ClientRsa::sign(text, key)}}), 0);
        session_ = enciphered.isEmpty() ? QString() : ClientRsa::decrypt(enciphered, key);
        return !session_.isEmpty();
    }
    // The id of the topic of that name: the existing one, or one this user makes and owns.
    QString registerTopic(const QString& name) {
        auto topic = TavTopic::create(name, QStringLiteral("Sondrel"));
        topic->setOwner(login());
        return value(exchange(TavTopic::kRegisterTopic, {{TavTopic::kSessionIdKey, session_},
                                                         {TavTopic::kTopicKey, BrokerUtils::createStringOfTavTopic(*topic)}}),
                     1);
    }
    // Publishes a room event on the topic, with a copy of the room as the owner would carry it.
    bool publish(const QString& topicId, const QString& action, const QString& concerned, const QString& roomOwner,
                 const QStringList& members) {
        auto copy = ResourceDescription::create();
        copy->setUid(topicId);
        copy->setResName(QStringLiteral("lobby"));
        copy->setResType(QStringLiteral("Sondrel"));
        copy->setOwner(roomOwner);
        copy->setVersion(1000);
        for (const QString& member : members) {
            copy->addParam(ResourceParam::create(member, member), false);
        }
        auto event = TavTopicEvent::create(action, concerned, DiscoveryUtils::resourceToXmlString(*copy).toUtf8());
        event->setPublisher(login());
        auto topic = TavTopic::create(QStringLiteral("lobby"), QStringLiteral("Sondrel"));
        topic->setRegistredID(topicId);
        event->setRelatedTopic(topic);
        return !value(exchange(TavTopic::kPublish, {{TavTopic::kSessionIdKey, session_},
                                                    {TavTopic::kEventKey, BrokerUtils::createStringOfTavEvent(*event)}}),
                      0)
                    .isEmpty();
    }

private:
    std::shared_ptr<NetworkMessage> exchange(const char* operation, const QList<std::pair<const char*, QString>>& values) {
        auto request = server::MessageCodec::create(server::MessageForm::Binary);
        request->setMsgID(QStringLiteral("REQID_9"));
        request->setMsgType(QStringLiteral("MsgTypeRequest"));
        request->setMsgOperation(QString::fromLatin1(operation));
        for (const auto& [key, text] : values) {
            if (key) {
                request->addPayload(text, QString::fromLatin1(key));
            } else {
                request->addPayload(text);
            }
        }
        return ServerFixture::exchange(url_, *request, caFile_);
    }
    static QString value(const std::shared_ptr<NetworkMessage>& reply, int index) {
        if (!reply || reply->msgType() != QLatin1String("MsgTypeResponse")) {
            return {};
        }
        return server::MessageValues::at(*reply, index);
    }

    const QString url_;
    const QString caFile_;
    QString session_;
};

} // namespace tavmesh::test
