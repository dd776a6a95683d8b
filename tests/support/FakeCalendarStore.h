#pragma once

#include "platform/calendar/SqliteCalendarStore.h"

#include <atomic>
#include <optional>

namespace tavmesh::test {

// A calendar store over a real SQLite store that can be made to refuse chosen writes (a fault holds
// the error text; a null text refuses without an error), to give no list for a query, to lack
// calendar creation or a local source. Set the switches before the store is shared with threads.
class FakeCalendarStore : public platform::CalendarStore {
public:
    explicit FakeCalendarStore(const QString& path) : real_(path) {}

    platform::SqliteCalendarStore& real() { return real_; }

    bool creationSupported = true;
    bool hideLocalSource = false;
    bool failQuery = false;
    std::optional<QString> saveCalendarFault;
    std::optional<QString> removeCalendarFault;
    std::optional<QString> saveEventFault;
    std::optional<QString> removeEventFault;
    std::atomic<int> queries{0};

    bool supportsCalendarCreation() const override { return creationSupported; }
    std::optional<platform::CalendarRecord> defaultCalendarForNewEvents() override {
        return real_.defaultCalendarForNewEvents();
    }
    QList<platform::CalendarRecord> calendars() override { return real_.calendars(); }
    std::optional<platform::CalendarRecord> calendarWithIdentifier(const QString& identifier) override {
        return real_.calendarWithIdentifier(identifier);
    }
    QList<platform::CalendarSource> sources() override;
    bool saveCalendar(platform::CalendarRecord& calendar, QString* error) override {
        return saveCalendarFault ? refuse(*saveCalendarFault, error) : real_.saveCalendar(calendar, error);
    }
    bool removeCalendar(const QString& identifier, QString* error) override {
        return removeCalendarFault ? refuse(*removeCalendarFault, error) : real_.removeCalendar(identifier, error);
    }
    std::optional<platform::CalendarEvent> eventWithIdentifier(const QString& identifier) override {
        return real_.eventWithIdentifier(identifier);
    }
    bool saveEvent(platform::CalendarEvent& event, QString* error) override {
        return saveEventFault ? refuse(*saveEventFault, error) : real_.saveEvent(event, error);
    }
    bool removeEvent(const QString& identifier, QString* error) override {
        return removeEventFault ? refuse(*removeEventFault, error) : real_.removeEvent(identifier, error);
    }
    std::optional<QList<platform::CalendarEvent>> eventsMatching(const QDateTime& start, const QDateTime& end,
                                                                 const std::optional<QStringList>& calendars) override;

private:
    static bool refuse(const QString& text, QString* error);

    platform::SqliteCalendarStore real_;
};

} // namespace tavmesh::test
