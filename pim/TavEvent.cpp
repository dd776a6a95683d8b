#include "pim/TavEvent.h"

#include "pim/NoteMarker.h"
#include "platform/calendar/CalendarStore.h"

#include <QTimeZone>
#include <algorithm>
#include <limits>

namespace tavmesh {

TavEvent::TavEvent(const platform::CalendarEvent& native) {
    uid_.set(native.identifier);
    title_.set(native.title);
    location_.set(native.location);
    notes_.set(native.notes.startsWith(kNoteMarker) ? native.notes.mid(kNoteMarker.size()) : native.notes);
    setDate(timeOf(native.startDate), timeOf(native.endDate), native.allDay);
    QList<qint32> times;
    for (const platform::CalendarAlarm& alarm : native.alarms) {
        if (alarm.absoluteDate) {
            times.append(timeOf(*alarm.absoluteDate));
        }
    }
    alarms_.set(times);
}

qint32 TavEvent::startDate() const {
    return dates_.get().start;
}

qint32 TavEvent::endDate() const {
    return dates_.get().end;
}

bool TavEvent::allDay() const {
    return dates_.get().allDay;
}

bool TavEvent::setDate(qint32 start, qint32 end, bool allDay) {
    if (end < start) {
        return false;
    }
    Dates dates{start, end, allDay};
    if (allDay) {
        // The day in the device's time zone; its first moment is not midnight where the clocks
        // jump at midnight, and its length follows daylight saving.
        const QDate day = dateOf(start).toLocalTime().date();
        dates.start = timeOf(day.startOfDay(Qt::LocalTime));
        // The day's last millisecond, less its fraction of a second, also before 1970.
        dates.end = timeOf(day.endOfDay(Qt::LocalTime).addMSecs(-999));
    }
    dates_.set(dates);
    return true;
}

QDateTime TavEvent::dateOf(qint32 time) {
    return QDateTime::fromSecsSinceEpoch(time, QTimeZone::utc());
}

qint32 TavEvent::timeOf(const QDateTime& date) {
    const qint64 seconds = date.toMSecsSinceEpoch() / 1000;
    return static_cast<qint32>(std::clamp<qint64>(seconds, std::numeric_limits<qint32>::min(),
                                                  std::numeric_limits<qint32>::max()));
}

} // namespace tavmesh
