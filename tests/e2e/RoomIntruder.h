// A second user against Sondrel's rooms: signed in with a certificate login of its own, it talks
// to the broker, the repository and the streaming proxy in raw requests, as a hostile client would.
#pragma once

#include "broker/BrokerUtils.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceParam.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "server/repository/RepositoryService.h"
#include "server/streaming/StreamingService.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"

#include <QStringList>

namespace tavmesh::test {

class RoomIntruder {
public:
    // base: the server's address with a closing "/".
    RoomIntruder(const QString& base, QString caFile)
        : url_(base + QStringLiteral("broker")), repositoryUrl_(base + QStringLiteral("repository")),
          streamingUrl_(base + QStringLiteral("proxySt")), caFile_(std::move(caFile)) {}

    static QString login() { return QString::fromLatin1(TwoUsers::kCertificateUser); }

    bool signIn() {
        session_ = TwoUsers::certificateLogin(url_, caFile_);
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
    // Subscribes this user's push address of that device to the topic: "ok", or the refusal's reason.
    QString subscribe(const QString& topicId, const QString& device) {
        const auto reply = exchange(TavTopic::kSubscribe, {{TavTopic::kSessionIdKey, session_},
                                                           {TavTopic::kTopicIdKey, topicId},
                                                           {TavTopic::kDeviceIdKey, device},
                                                           {TavTopic::kBrokerNameKey, QStringLiteral("Sondrel")}});
        return value(reply, 1) == topicId ? QStringLiteral("ok") : answerOrReason(reply);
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

    // The repository's answer to removing the entry of that uid from the rooms' store ("removed",
    // "invalid registrant", ...), or its refusal's reason.
    QString unregisterEntry(const QString& uid) {
        return answerOrReason(exchange(server::RepositoryService::kUnregisterSingle,
                                       {{nullptr, session_}, {nullptr, uid}, {server::RepositoryService::kStoreIdKey, kStore}},
                                       repositoryUrl_, server::MessageForm::Xml));
    }
    // The repository's answer to this user's description of a room under that uid, with those
    // members (the uid, when taken), or its refusal's reason; padded with a parameter of that many
    // characters.
    QString registerEntry(const QString& uid, const QString& owner, const QStringList& members = {},
                          int padding = 0, const QString& name = QStringLiteral("lobby")) {
        auto entry = ResourceDescription::create();
        entry->setUid(uid);
        entry->setResName(name);
        entry->setResType(QStringLiteral("Sondrel"));
        entry->setOwner(owner);
        entry->setVersion(1000);
        for (const QString& member : members) {
            entry->addParam(ResourceParam::create(member, member), false);
        }
        if (padding > 0) {
            entry->addParam(ResourceParam::create(QStringLiteral("pad"), QString(padding, QLatin1Char('p'))),
                            false);
        }
        return answerOrReason(exchange(server::RepositoryService::kRegister,
                                       {{nullptr, session_},
                                        {nullptr, DiscoveryUtils::resourceToXmlString(*entry)},
                                        {nullptr, QStringLiteral("120")},
                                        {server::RepositoryService::kCheckVersionKey, QStringLiteral("false")},
                                        {server::RepositoryService::kStoreIdKey, kStore}},
                                       repositoryUrl_, server::MessageForm::Xml));
    }
    // The streaming proxy's answer to a stream from that source address (the stream's id), or its
    // refusal's reason.
    QString streamFrom(const QString& source) {
        return answerOrReason(exchange(server::StreamingService::kStartSenderSt,
                                       {{"sessionID", session_}, {"sourceID", source}}, streamingUrl_,
                                       server::MessageForm::Binary));
    }

private:
    static constexpr const char* kStore = "UserStore";

    std::shared_ptr<NetworkMessage> exchange(const char* operation, const QList<std::pair<const char*, QString>>& values) {
        return exchange(operation, values, url_, server::MessageForm::Binary);
    }
    std::shared_ptr<NetworkMessage> exchange(const char* operation, const QList<std::pair<const char*, QString>>& values,
                                             const QString& url, server::MessageForm form) {
        auto request = server::MessageCodec::create(form);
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
        return ServerFixture::exchange(url, *request, caFile_);
    }
    static QString answerOrReason(const std::shared_ptr<NetworkMessage>& reply) {
        return reply ? server::MessageValues::at(*reply, 0) : QStringLiteral("(no reply)");
    }
    static QString value(const std::shared_ptr<NetworkMessage>& reply, int index) {
        if (!reply || reply->msgType() != QLatin1String("MsgTypeResponse")) {
            return {};
        }
        return server::MessageValues::at(*reply, index);
    }

    const QString url_;
    const QString repositoryUrl_;
    const QString streamingUrl_;
    const QString caFile_;
    QString session_;
};

} // namespace tavmesh::test
