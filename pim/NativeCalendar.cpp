/*
 * Creates, reads, changes and deletes calendars and events in the platform's calendar store,
 * converting between the program's records and native ones. An event call first resolves its
 * calendar id; an id that finds nothing counts as no calendar, so writes go to the default
 * calendar and lookups drop the calendar condition. Writes fill a native record through the set
 * helpers and then save it, and a create copies the id from the store back into the record.
 * Written events carry the marker in front of their notes, and the range query keeps only events
 * that have it.
 */
#include "pim/NativeCalendar.h"

#include "pim/NoteMarker.h"

namespace tavmesh {

using platform::CalendarEvent;
using platform::CalendarRecord;

namespace {

constexpr auto kClassName = "NativeCalendar";
constexpr auto kCreateCalendarFunction = "-[NativeCalendar createCalendar:]";
constexpr auto kDeleteCalendarFunction = "-[NativeCalendar deleteCalendar:]";
constexpr auto kCreateEventFunction = "-[NativeCalendar createEvent:inCalendar:]";
constexpr auto kDeleteEventFunction = "-[NativeCalendar deleteEvent:inCalendar:]";
constexpr auto kUpdateEventFunction = "-[NativeCalendar updateEvent:inCalendar:]";
constexpr auto kRangeFunction = "-[NativeCalendar getEventsBetweenStartDate:andEndDate:inCalendar:]";

// Serves calendars as well as events, so the function name beside it in the log tells which save
// was refused.
const QString kErrorSaving = QStringLiteral("Error saving event on the calendar: %1");
const QString kErrorDeletingCalendar = QStringLiteral("Error deleting calendar: %1");
const QString kErrorDeletingEvent = QStringLiteral("Error deleting event: %1");
const QString kErrorRetrieving = QStringLiteral("Error retrieving events between the dates provided");

// An event that lies in another calendar than the one a caller named.
bool inOtherCalendar(const CalendarEvent& event, const std::optional<CalendarRecord>& calendar) {
    // With no calendar resolved nothing counts as other, so a null or unknown calendar id lets an
    // event through whichever calendar it lies in.
    return calendar && event.calendarIdentifier != calendar->identifier;
}

} // namespace

// The store must not be null, as it is used at once. The default calendar is read through
// eventStore_ because the parameter has already been moved from; this relies on eventStore_ being
// declared before defaultCalendar_.
NativeCalendar::NativeCalendar(std::shared_ptr<platform::CalendarStore> eventStore)
    : LoggableObject(QLatin1String(kClassName)), eventStore_(std::move(eventStore)),
      defaultCalendar_(eventStore_->defaultCalendarForNewEvents()), tavTag_(kNoteMarker) {}

void NativeCalendar::logError(const QString& format, const QString& error, const char* function) const {
    // A refusal without an error text leaves no log line; the caller's return value is then the
    // only sign of it.
    if (!error.isNull()) {
        log()->errorMessage(format.arg(error), function);
    }
}

bool NativeCalendar::isCalendarCreationSupported() const {
    return eventStore_->supportsCalendarCreation();
}

// Also finds nothing when the store does not support creating calendars, even for an id that
// exists. Event calls then work without a calendar condition and write to the default calendar.
std::optional<CalendarRecord> NativeCalendar::getNativeCalendarWithID(const QString& calendarID) {
    if (calendarID.isNull() || !isCalendarCreationSupported()) {
        return std::nullopt;
    }
    return eventStore_->calendarWithIdentifier(calendarID);
}

std::optional<CalendarRecord> NativeCalendar::getNativeCalendarWithTitle(const QString& title) {
    if (title.isNull() || !isCalendarCreationSupported()) {
        return std::nullopt;
    }
    // Titles need not be unique: the first exact, case-sensitive match in the store's order is
    // taken.
    for (const CalendarRecord& calendar : eventStore_->calendars()) {
        if (calendar.title == title) {
            return calendar;
        }
    }
    return std::nullopt;
}

CalendarEvent& NativeCalendar::setAlarms(const QList<qint32>& times, CalendarEvent& event) {
    // The old absolute alarms go first, or each update would add the same times again. An event
    // with one relative alarm and an absolute one at 1000, given the times {2000}, ends with the
    // relative alarm and one at 2000.
    event.alarms.removeIf([](const platform::CalendarAlarm& alarm) { return alarm.absoluteDate.has_value(); });
    for (qint32 time : times) {
        event.alarms.append({TavEvent::dateOf(time), 0});
    }
    return event;
}

// Overwrites only the fields named below. The identifier and anything else in the native event
// stay, which updateEvent relies on to save the same event again.
void NativeCalendar::setNativeEvent(CalendarEvent& native, const TavEvent& event,
                                    const std::optional<CalendarRecord>& calendar) {
    const std::optional<CalendarRecord>& target = calendar ? calendar : defaultCalendar_;
    // With neither a calendar nor a default one the identifier becomes null, and the save decides
    // what happens.
    native.calendarIdentifier = target ? target->identifier : QString();
    native.title = event.title();
    native.location = event.location();
    // The marker is written on each save, since getEventsBetweenStartDate skips events without it.
    // An unmarked event that is updated therefore appears in range queries from then on.
    native.notes = tavTag_ + event.notes();
    native.startDate = TavEvent::dateOf(event.startDate());
    native.endDate = TavEvent::dateOf(event.endDate());
    native.allDay = event.allDay();
    setAlarms(event.alarms(), native);
}

void NativeCalendar::setNativeCalendar(CalendarRecord& native, const TavCalendar& calendar) {
    native.title = calendar.title();
    native.color = calendar.color();
    // Cleared before the search, so that without a local source the identifier stays empty.
    // Otherwise the first local source is used.
    native.sourceIdentifier.clear();
    for (const platform::CalendarSource& source : eventStore_->sources()) {
        if (source.sourceType == platform::SourceType::Local) {
            native.sourceIdentifier = source.identifier;
            break;
        }
    }
}

QString NativeCalendar::createCalendar(const std::shared_ptr<TavCalendar>& calendar) {
    if (!isCalendarCreationSupported() || !calendar) {
        return {};
    }
    CalendarRecord native;
    setNativeCalendar(native, *calendar);
    QString error;
    if (!eventStore_->saveCalendar(native, &error)) {
        logError(kErrorSaving, error, kCreateCalendarFunction);
        return {};
    }
    // The identifier is read only after the save, and the record gets its uid only on success, so
    // a refused save leaves the record as it was.
    calendar->setUid(native.identifier);
    return native.identifier;
}

bool NativeCalendar::deleteCalendar(const QString& calendarID) {
    if (calendarID.isEmpty()) {
        return false;
    }
    // An unknown calendar counts as already deleted, so deleting the same id twice succeeds both
    // times; only an empty id or a refused removal gives false. A store that does not support
    // creating calendars finds none here, so the answer is then true with nothing removed.
    const auto native = getNativeCalendarWithID(calendarID);
    if (!native) {
        return true;
    }
    QString error;
    if (!eventStore_->removeCalendar(native->identifier, &error)) {
        logError(kErrorDeletingCalendar, error, kDeleteCalendarFunction);
        return false;
    }
    return true;
}

std::shared_ptr<TavCalendar> NativeCalendar::getCalendar(const QString& calendarID) {
    if (calendarID.isEmpty()) {
        return nullptr;
    }
    const auto native = getNativeCalendarWithID(calendarID);
    return native ? std::make_shared<TavCalendar>(*native) : nullptr;
}

std::shared_ptr<TavCalendar> NativeCalendar::getCalendarWithTitle(const QString& title) {
    // An empty title is turned away before the search, so a calendar with an empty title cannot be
    // found this way.
    if (title.isEmpty()) {
        return nullptr;
    }
    const auto native = getNativeCalendarWithTitle(title);
    return native ? std::make_shared<TavCalendar>(*native) : nullptr;
}

QString NativeCalendar::createEvent(const std::shared_ptr<TavEvent>& event, const QString& calendarID) {
    const auto calendar = getNativeCalendarWithID(calendarID);
    if (!event) {
        return {};
    }
    CalendarEvent native;
    setNativeEvent(native, *event, calendar);
    QString error;
    if (!eventStore_->saveEvent(native, &error)) {
        logError(kErrorSaving, error, kCreateEventFunction);
        return {};
    }
    // updateEvent finds the native event by this uid, so the caller has to keep the record, or the
    // returned id, to change the event later.
    event->setUid(native.identifier);
    return native.identifier;
}

bool NativeCalendar::deleteEvent(const QString& eventID, const QString& calendarID) {
    if (eventID.isEmpty()) {
        return false;
    }
    const auto calendar = getNativeCalendarWithID(calendarID);
    const auto native = eventStore_->eventWithIdentifier(eventID);
    // A missing event counts as deleted and gives true, while one that lies in another calendar
    // than the one named is left alone and gives false, without a log line.
    if (!native) {
        return true;
    }
    if (inOtherCalendar(*native, calendar)) {
        return false;
    }
    QString error;
    if (!eventStore_->removeEvent(native->identifier, &error)) {
        logError(kErrorDeletingEvent, error, kDeleteEventFunction);
        return false;
    }
    return true;
}

// Does not look at the marker, so unlike the range query it can return an event that was not
// written here.
std::shared_ptr<TavEvent> NativeCalendar::getEvent(const QString& eventID, const QString& calendarID) {
    if (eventID.isEmpty()) {
        return nullptr;
    }
    const auto calendar = getNativeCalendarWithID(calendarID);
    const auto native = eventStore_->eventWithIdentifier(eventID);
    if (!native || inOtherCalendar(*native, calendar)) {
        return nullptr;
    }
    return std::make_shared<TavEvent>(*native);
}

bool NativeCalendar::updateEvent(const std::shared_ptr<TavEvent>& event, const QString& calendarID) {
    if (!event) {
        return false;
    }
    const auto calendar = getNativeCalendarWithID(calendarID);
    const QString uid = event->uid();
    // An empty uid is not looked up. A record without a uid, or whose event is gone from the
    // store, gives false; no new event is created in its place.
    auto native = uid.isEmpty() ? std::nullopt : eventStore_->eventWithIdentifier(uid);
    if (!native) {
        return false;
    }
    // Changes the event as fetched instead of building a new one, so its identifier and its
    // relative alarms survive the save.
    setNativeEvent(*native, *event, calendar);
    QString error;
    if (!eventStore_->saveEvent(*native, &error)) {
        logError(kErrorSaving, error, kUpdateEventFunction);
        return false;
    }
    return true;
}

std::optional<NativeCalendar::Events> NativeCalendar::getEventsBetweenStartDate(qint32 start, qint32 end,
                                                                                 const QString& calendarID) {
    // Equal dates are accepted; only a reversed range gives no value.
    if (end < start) {
        return std::nullopt;
    }
    const auto calendar = getNativeCalendarWithID(calendarID);
    // No value for the calendars, rather than an empty list, asks the store to search all of them.
    const auto found = eventStore_->eventsMatching(TavEvent::dateOf(start), TavEvent::dateOf(end),
                                                   calendar ? std::optional(QStringList{calendar->identifier})
                                                            : std::nullopt);
    // A failed query is logged and then goes on as an empty list, so callers cannot tell it from a
    // range without marked events.
    if (!found) {
        log()->errorMessage(kErrorRetrieving, kRangeFunction);
    }
    Events events;
    for (const CalendarEvent& native : found.value_or(QList<CalendarEvent>())) {
        if (native.notes.startsWith(tavTag_)) {
            events.append(std::make_shared<TavEvent>(native));
        }
    }
    return events;
}

} // namespace tavmesh
