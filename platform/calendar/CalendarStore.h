#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tavmesh::platform {

// The device's calendars and their events. Calendars belong to a source (an account); events to a
// calendar. Identifiers are texts the store assigns at the first save. Records are values: read one,
// change it, save it back. One store object serves every thread.

// A colour as red, green, blue and opacity, each 0 to 255.
struct Color {
    int red = 0;
    int green = 0;
    int blue = 0;
    int alpha = 255;
    bool operator==(const Color&) const = default;
};

enum class SourceType { Local = 0, Exchange = 1, CalDAV = 2, MobileMe = 3, Subscribed = 4, Birthdays = 5 };

struct CalendarSource {
    QString identifier;
    QString title;
    SourceType sourceType = SourceType::Local;
};

struct CalendarRecord {
    QString identifier; // empty until saved
    QString title;
    std::optional<Color> color;
    QString sourceIdentifier;
};

// An alarm at a fixed date, or one relative to the start of its event.
struct CalendarAlarm {
    std::optional<QDateTime> absoluteDate;
    qint64 relativeOffset = 0; // seconds from the event's start, when there is no absolute date
    bool operator==(const CalendarAlarm&) const = default;
};

struct CalendarEvent {
    QString identifier; // empty until saved
    QString calendarIdentifier;
    QString title;
    QString location;
    QString notes; // a null text: no notes
    QDateTime startDate;
    QDateTime endDate;
    bool allDay = false;
    QList<CalendarAlarm> alarms;
};

// A failed save or removal answers false and, where the store can say why, sets *error to a
// description (left alone otherwise); `error` may be null.
class CalendarStore {
public:
    virtual ~CalendarStore() = default;

    // Whether calendars of one's own can be made and removed here.
    virtual bool supportsCalendarCreation() const = 0;

    virtual std::optional<CalendarRecord> defaultCalendarForNewEvents() = 0;
    // In the order they were made.
    virtual QList<CalendarRecord> calendars() = 0;
    virtual std::optional<CalendarRecord> calendarWithIdentifier(const QString& identifier) = 0;
    virtual QList<CalendarSource> sources() = 0;
    // Makes the calendar (giving it its identifier) or rewrites it; it needs an existing source.
    virtual bool saveCalendar(CalendarRecord& calendar, QString* error) = 0;
    // Removes the calendar with its events.
    virtual bool removeCalendar(const QString& identifier, QString* error) = 0;

    virtual std::optional<CalendarEvent> eventWithIdentifier(const QString& identifier) = 0;
    // Makes the event (giving it its identifier) or rewrites it; it needs an existing calendar and
    // an end that is not before its start.
    virtual bool saveEvent(CalendarEvent& event, QString* error) = 0;
    virtual bool removeEvent(const QString& identifier, QString* error) = 0;
    // The events that overlap [start, end] (both ends included), by start, in the given calendars
    // or, without a list, in all; nothing when the store cannot be read.
    virtual std::optional<QList<CalendarEvent>> eventsMatching(const QDateTime& start, const QDateTime& end,
                                                                const std::optional<QStringList>& calendars) = 0;
};

} // namespace tavmesh::platform
