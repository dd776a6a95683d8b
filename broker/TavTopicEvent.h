#pragma once

#include "broker/BrokerRecord.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace tavmesh {

class BrokerManager;
class TavTopic;

// An event published on a topic: its texts, its payload, its duration code and, once published, the
// server's id and date. Every accessor reads or stores one field at once.
class TavTopicEvent : public BrokerRecord {
public:
    static constexpr qint32 kDurationHour = 0;
    static constexpr qint32 kDurationDay = 1;
    static constexpr qint32 kDurationWeek = 2;
    static constexpr qint32 kDurationMonth = 3;
    static constexpr const char* kHour = "hour";
    static constexpr const char* kDay = "day";
    static constexpr const char* kWeek = "week";
    static constexpr const char* kMonth = "month";

    // Unpublished, with the current login as publisher.
    TavTopicEvent(const QString& name, const QString& description, const QByteArray& data);
    static std::shared_ptr<TavTopicEvent> create(const QString& name, const QString& description,
                                                 const QByteArray& data);
    // An event with no values at all: every text absent, no data, duration 0 (what a reader fills).
    static std::shared_ptr<TavTopicEvent> createBlank();
    // An event of its own with the same values, its related topic and broker included.
    std::shared_ptr<TavTopicEvent> copy() const;

    bool isPublished() const;
    // 1 "day", 2 "week", 3 "month", every other code "hour".
    QString getDurationString(qint32 code) const;
    // The inverse, exact and case-sensitive; every other text gives 0.
    qint32 getDurationEnum(const QString& word) const;

    // The related topic, looked up through the broker manager on first use; nothing when the
    // related id is empty or nothing is found (the next call asks again).
    std::shared_ptr<TavTopic> getRelatedTopic();
    QString getRelatedTopicID() const;

    QString name() const;
    QString publisher() const;
    QString registrationID() const;
    QString description() const;
    QString publicationDate() const;
    QString location() const;
    std::shared_ptr<TavTopic> relatedTopic() const;
    QByteArray data() const;
    qint32 duration() const;
    void setDuration(qint32 duration);
    std::shared_ptr<BrokerManager> broker() const;

    // Unchecked stores, for filling an event from server data.
    void setName(const QString& name);
    void setDescription(const QString& description);
    void setData(const QByteArray& data);
    void setLocation(const QString& location);
    void setPublisher(const QString& publisher);
    void setRegistrationID(const QString& registrationID);
    void setPublicationDate(const QString& publicationDate);
    void setRelatedTopicID(const QString& relatedTopicID);
    void setRelatedTopic(const std::shared_ptr<TavTopic>& relatedTopic);
    void setBroker(const std::shared_ptr<BrokerManager>& broker);

private:
    struct Blank {};
    explicit TavTopicEvent(Blank);

    QString name_;
    QString publisher_;
    QString registrationID_;
    QString description_;
    QString publicationDate_;
    QString location_;
    std::shared_ptr<TavTopic> relatedTopic_;
    QByteArray data_;
    qint32 duration_ = kDurationHour;
    std::shared_ptr<BrokerManager> _brokerManager;
    QString relatedTopicID_;
};

} // namespace tavmesh
