#pragma once

#include "core/LoggableObject.h"
#include "platform/xml/XmlParser.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

class NotificationEvent;
class TavEventFilter;
class TavTopic;
class TavTopicEvent;
class TavTopicFilter;

// The XML texts of the broker's records, and the millisecond date text they carry. The writers and
// the date conversions keep no state. A reader object reads one text at a time (under its own lock)
// and may be reused for any number of texts; it answers a new record, or nothing when the text is
// absent or not well-formed. Readers are lenient: unknown elements are ignored, a repeated element's
// last value wins, values are trimmed.
class BrokerUtils : public LoggableObject, private platform::XmlParserDelegate {
public:
    static constexpr const char* kTavTopic = "TavTopic";
    static constexpr const char* kTavEvent = "TavEvent";
    static constexpr const char* kTavTopicFilter = "TavTopicFilter";
    static constexpr const char* kTavEventFilter = "TavEventFilter";
    static constexpr const char* kName = "Name";
    static constexpr const char* kRegistredID = "RegistredID";
    static constexpr const char* kPublisher = "Publisher";
    static constexpr const char* kOwner = "Owner";
    static constexpr const char* kRelatedTopic = "RelatedTopic";
    static constexpr const char* kDescription = "Description";
    static constexpr const char* kLocation = "Location";
    static constexpr const char* kData = "Data";
    static constexpr const char* kDuration = "Duration";
    static constexpr const char* kPublicationDate = "PublicationDate";
    static constexpr const char* kRegistrationDate = "RegistrationDate";
    static constexpr const char* kReadAccessForAll = "readAccessForALL";
    static constexpr const char* kWriteAccessForAll = "writeAccessForALL";
    static constexpr const char* kAnonymousPublication = "anonymousPublication";
    static constexpr const char* kTrue = "true";
    static constexpr const char* kFalse = "false";

    BrokerUtils();
    ~BrokerUtils() override;

    // "<tag>" escaped value "</tag>" and a line feed; an absent value is written empty.
    static QString xmlStringForValue(const QString& value, const QString& tag);
    static QString createStringOfTavTopic(const TavTopic& topic);
    static QString createStringOfTavTopicFilter(const TavTopicFilter& filter);
    // "RelatedTopic" holds the id of the event's related topic record (empty without one).
    static QString createStringOfTavEvent(const TavTopicEvent& event);
    static QString createStringOfTavEventFilter(const TavEventFilter& filter);

    // Dates are milliseconds since 1970-01-01 00:00 UTC; their text is the decimal count.
    static QString dateToString(qint64 date);
    // Reads the text as a decimal number (leading white space skipped, up to the first character
    // that cannot continue it; no number gives 0), cut towards zero.
    static qint64 stringToDate(const QString& text);
    // A date given in seconds, cut towards zero to whole milliseconds.
    static qint64 dateFromSeconds(double seconds);

    std::shared_ptr<TavTopic> loadTavTopicFromXMLString(const QString& text);
    std::shared_ptr<TavTopicFilter> loadTavTopicFilterFromXMLString(const QString& text);
    std::shared_ptr<TavTopicEvent> loadTavEventFromXMLString(const QString& text);
    std::shared_ptr<TavEventFilter> loadTavEventFilterFromXMLString(const QString& text);
    // The notification's "TavEvent" element holds an event text in Base64.
    std::shared_ptr<NotificationEvent> loadNotificationEventFromXMLString(const QString& text);

private:
    enum class Kind { Topic = 0, TopicFilter = 1, Event = 2, EventFilter = 3, Notification = 4 };

    // Runs the parse of one text for the record already made; false when the text was not read.
    bool load(Kind kind, const QString& text, const char* function);

    void startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) override;
    void characters(QUtf8StringView text) override;
    void endElement(QUtf8StringView name) override;

    void processTavTopicTag(QUtf8StringView tag, const QString& value);
    void processTavTopicFilterTag(QUtf8StringView tag, const QString& value);
    void processTavEventTag(QUtf8StringView tag, const QString& value);
    void processTavEventFilterTag(QUtf8StringView tag, const QString& value);
    void processNotificationEventTag(QUtf8StringView tag, const QString& value);

    std::recursive_mutex mutex_;
    // The character data since the last element start, as UTF-8.
    QByteArray currentString;
    Kind tavElement = Kind::Topic;
    std::shared_ptr<TavTopic> tavTopic;
    std::shared_ptr<TavTopicEvent> tavEvent;
    std::shared_ptr<TavTopicFilter> tavTopicFilter;
    std::shared_ptr<TavEventFilter> tavEventFilter;
    std::shared_ptr<NotificationEvent> notificationEvent;
};

} // namespace tavmesh
