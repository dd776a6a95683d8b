#pragma once

#include "core/LoggableObject.h"
#include "pim/TavCalendar.h"
#include "pim/TavEvent.h"
#include "platform/calendar/CalendarStore.h"

#include <QList>
#include <memory>
#include <optional>

namespace tavmesh {

// Reads and writes events and calendars in the native calendar store. Every event it writes has
// the note marker in front of its notes; range queries answer only such events. Calls run on the
// caller's thread and share the one store, which locks itself; this object adds no lock.
class NativeCalendar : public LoggableObject {
public:
    using Events = QList<std::shared_ptr<TavEvent>>;

    // Takes the store's default calendar once, for the object's life.
    explicit NativeCalendar(std::shared_ptr<platform::CalendarStore> eventStore);

    bool isCalendarCreationSupported() const;
    // The new id (also set as the record's uid), or a null text.
    QString createCalendar(const std::shared_ptr<TavCalendar>& calendar);
    // True when the calendar was removed or is not there.
    bool deleteCalendar(const QString& calendarID);
    std::shared_ptr<TavCalendar> getCalendar(const QString& calendarID);
    std::shared_ptr<TavCalendar> getCalendarWithTitle(const QString& title);

    // Without a calendar that the id finds, the default calendar.
    QString createEvent(const std::shared_ptr<TavEvent>& event, const QString& calendarID);
    bool deleteEvent(const QString& eventID, const QString& calendarID);
    std::shared_ptr<TavEvent> getEvent(const QString& eventID, const QString& calendarID);
    // Moves the event into the calendar found by the id, else into the default calendar. Its
    // absolute alarms become the record's; those relative to its start stay.
    bool updateEvent(const std::shared_ptr<TavEvent>& event, const QString& calendarID);
    // The marked events that overlap [start, end], in the calendar found by the id, else in all;
    // nothing when end is before start.
    std::optional<Events> getEventsBetweenStartDate(qint32 start, qint32 end, const QString& calendarID);

    const QString& tavTag() const { return tavTag_; }

private:
    std::optional<platform::CalendarRecord> getNativeCalendarWithID(const QString& calendarID);
    std::optional<platform::CalendarRecord> getNativeCalendarWithTitle(const QString& title);
    // The event's absolute alarms become `times`; its relative ones stay.
    platform::CalendarEvent& setAlarms(const QList<qint32>& times, platform::CalendarEvent& event);
    // Writes the record into the native event, in `calendar`, else in the default calendar.
    void setNativeEvent(platform::CalendarEvent& native, const TavEvent& event,
                        const std::optional<platform::CalendarRecord>& calendar);
    void setNativeCalendar(platform::CalendarRecord& native, const TavCalendar& calendar);
    // Writes the ERROR line `format` with the store's error, when it gave one.
    void logError(const QString& format, const QString& error, const char* function) const;

    std::shared_ptr<platform::CalendarStore> eventStore_;
    std::optional<platform::CalendarRecord> defaultCalendar_;
    const QString tavTag_;
};

} // namespace tavmesh
