#pragma once

#include "broker/BrokerRecord.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

class BrokerManager;
class TavTopicEvent;

// A topic of the broker server: its record (name, description, owner, the server's id and date, the
// three access flags) and its server operations (TavTopicOperations.cpp), each one synchronous
// request through the topic's broker manager. Every accessor reads or stores one field at once; the
// operations run on their caller's thread and take no lock of their own across a request.
class TavTopic : public BrokerRecord, public std::enable_shared_from_this<TavTopic> {
public:
    // Results of the operations that answer a code.
    static constexpr int kResultAccepted = 0;
    // No broker session, a precondition not met, or a failed request.
    static constexpr int kResultFailed = -4;
    // Refused on this side by an access check (access flag, owner or publisher).
    static constexpr int kResultRefused = -8;

    static constexpr const char* kRegisterTopic = "RegisterTopic";
    static constexpr const char* kUnregisterTopic = "UnregisterTopic";
    static constexpr const char* kSubscribe = "Subscribe";
    static constexpr const char* kUnSubscribe = "UnSubscribe";
    static constexpr const char* kPublish = "Publish";
    static constexpr const char* kRemoveEvent = "RemoveEvent";
    static constexpr const char* kSessionIdKey = "sessionID";
    static constexpr const char* kTopicKey = "topic";
    static constexpr const char* kTopicIdKey = "topicID";
    static constexpr const char* kDeviceIdKey = "deviceID";
    static constexpr const char* kBrokerNameKey = "brokerName";
    static constexpr const char* kEventKey = "event";
    static constexpr const char* kEventIdKey = "eventID";

    using EventList = QList<std::shared_ptr<TavTopicEvent>>;

    // Unregistered, unowned, not communicating, every access flag set.
    TavTopic(const QString& name, const QString& description);
    static std::shared_ptr<TavTopic> create(const QString& name, const QString& description);

    QString name() const;
    QString description() const;
    void setDescription(const QString& description);
    QString location() const;
    void setLocation(const QString& location);
    QString owner() const;
    QString registrationDate() const;
    QString registredID() const;
    bool isRegistred() const;
    bool isReadAccessForAll() const;
    bool isWriteAccessForAll() const;
    bool isAnonymousPublication() const;
    bool isCommunicating() const;
    bool isInit() const;
    QString sessionID() const;

    // Owner-checked: the flag changes only when the current login is the topic's owner.
    void setReadAccessForAll(bool value);
    void setWriteAccessForAll(bool value);
    void setAnonymousPublication(bool value);

    // Unchecked stores, for filling a topic from server data.
    void setName(const QString& name);
    void setOwner(const QString& owner);
    void setRegistredID(const QString& registredID);
    void setRegistrationDate(const QString& registrationDate);
    void setReadAccForAll(bool value);
    void setWriteAccForAll(bool value);
    void setAnonyPublication(bool value);
    void setBroker(const std::shared_ptr<BrokerManager>& broker);
    std::shared_ptr<BrokerManager> broker() const;

    // The server operations.
    // Obtains the broker session once; gives the topic the current login as owner when it has none.
    void start();
    int registerTopic();
    int unregisterTopic();
    int subscribe();
    int unSubscribe();
    int publishEvent(const std::shared_ptr<TavTopicEvent>& event);
    int removeEvent(const std::shared_ptr<TavTopicEvent>& event);
    // Every event of the topic, in the server's order.
    EventList getTopicEvents();
    // The events published after the topic's last-pulled time.
    EventList getLatestTopicEvents();
    // The events published after the date (every event without one), in ascending order of
    // publication; advances the topic's last-pulled time to the latest of them.
    EventList getLatestTopicEventsFrom(std::optional<qint64> date);

private:
    void setFlagIfOwner(bool TavTopic::*flag, bool value);
    // A request of this topic with the session id first; false when the request failed.
    struct Reply;
    bool send(const char* operation, const QList<std::pair<const char*, QString>>& parameters, Reply* reply);
    bool readEvents(std::optional<qint64> after, EventList* events);

    QString name_;
    QString description_;
    QString location_ = QStringLiteral("");
    QString owner_ = QStringLiteral("");
    QString registrationDate_ = QStringLiteral("0");
    QString registredID_ = QStringLiteral("");
    bool readAccessForAll_ = true;
    bool writeAccessForAll_ = true;
    bool anonymousPublication_ = true;
    bool isCommunicating_ = false;
    bool isInit_ = true;
    std::shared_ptr<BrokerManager> _brokerManager;
    QString sessionID_;
};

} // namespace tavmesh
