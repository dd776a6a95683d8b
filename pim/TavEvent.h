#pragma once

#include "pim/RecordField.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace tavmesh::platform {
struct CalendarEvent;
}

namespace tavmesh {

// An event of the native calendar. Times are whole seconds since 1970-01-01 00:00 UTC as 32-bit
// signed integers. Accessors are atomic; the times and the all-day flag change together, only
// through setDate.
class TavEvent {
public:
    // No alarms, both times 0, not all day.
    TavEvent() = default;
    // initWithNativeEvent: alarms relative to the event's start have no time of their own and are
    // not listed (they stay on the native event when it is updated).
    explicit TavEvent(const platform::CalendarEvent& native);

    // The native event's identifier; null until stored.
    QString uid() const { return uid_.get(); }
    void setUid(const QString& uid) { uid_.set(uid); }
    QString title() const { return title_.get(); }
    void setTitle(const QString& title) { title_.set(title); }
    QString location() const { return location_.get(); }
    void setLocation(const QString& location) { location_.set(location); }
    // Without the note marker.
    QString notes() const { return notes_.get(); }
    void setNotes(const QString& notes) { notes_.set(notes); }
    // Absolute alarm times.
    QList<qint32> alarms() const { return alarms_.get(); }
    void setAlarms(const QList<qint32>& alarms) { alarms_.set(alarms); }

    qint32 startDate() const;
    qint32 endDate() const;
    bool allDay() const;

    // setDateStartingAt:endingAt:isAllDay: false, changing nothing, when end is before start. An
    // all-day event covers the local calendar day of its start, from its first to its last second,
    // whatever end is given.
    bool setDate(qint32 start, qint32 end, bool allDay);

    // A record time as a date, and a date as a record time (seconds cut towards zero, held to the
    // 32-bit range).
    static QDateTime dateOf(qint32 time);
    static qint32 timeOf(const QDateTime& date);

private:
    struct Dates {
        qint32 start = 0;
        qint32 end = 0;
        bool allDay = false;
    };

    RecordField<QString> uid_;
    RecordField<QString> title_;
    RecordField<QString> location_;
    RecordField<QString> notes_;
    RecordField<QList<qint32>> alarms_;
    RecordField<Dates> dates_;
};

} // namespace tavmesh
