/*
 * Implements the calendar store's switches for a hidden local source, a failed query and the
 * shared refusal of writes.
 */
#include "tests/support/FakeCalendarStore.h"

namespace tavmesh::test {

QList<platform::CalendarSource> FakeCalendarStore::sources() {
    QList<platform::CalendarSource> all = real_.sources();
    if (hideLocalSource) {
        // Filters only the returned list; the real store keeps its local source.
        all.removeIf([](const auto& s) { return s.sourceType == platform::SourceType::Local; });
    }
    return all;
}

std::optional<QList<platform::CalendarEvent>>
FakeCalendarStore::eventsMatching(const QDateTime& start, const QDateTime& end,
                                  const std::optional<QStringList>& calendars) {
    // Counted before the fault, so failed queries count as well.
    ++queries;
    return failQuery ? std::nullopt : real_.eventsMatching(start, end, calendars);
}

bool FakeCalendarStore::refuse(const QString& text, QString* error) {
    if (!text.isNull() && error) {
        *error = text;
    }
    return false;
}

} // namespace tavmesh::test
