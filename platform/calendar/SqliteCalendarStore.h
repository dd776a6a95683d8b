#pragma once

#include "platform/calendar/CalendarStore.h"

#include <functional>
#include <mutex>

namespace tavmesh::platform {

class SqliteConnection;

// The calendars in one SQLite file, readable by its owner only. The file starts with one local
// source and a default calendar in it. Every call takes the store's mutex and runs on a connection
// of its own (a Qt SQL connection belongs to one thread), so any thread may call; writes are
// transactions. A file that cannot be opened reads as an empty store that refuses every write.
class SqliteCalendarStore : public CalendarStore {
public:
    explicit SqliteCalendarStore(const QString& path);

    // "Tavmesh/Native/Calendar.sqlite" under the application-support folder.
    static QString defaultPath();

    bool supportsCalendarCreation() const override { return true; }
    std::optional<CalendarRecord> defaultCalendarForNewEvents() override;
    QList<CalendarRecord> calendars() override;
    std::optional<CalendarRecord> calendarWithIdentifier(const QString& identifier) override;
    QList<CalendarSource> sources() override;
    bool saveCalendar(CalendarRecord& calendar, QString* error) override;
    bool removeCalendar(const QString& identifier, QString* error) override;
    std::optional<CalendarEvent> eventWithIdentifier(const QString& identifier) override;
    bool saveEvent(CalendarEvent& event, QString* error) override;
    bool removeEvent(const QString& identifier, QString* error) override;
    std::optional<QList<CalendarEvent>> eventsMatching(const QDateTime& start, const QDateTime& end,
                                                        const std::optional<QStringList>& calendars) override;

private:
    // Work on an open connection; it answers false to fail, with its own reason in `refusal` or,
    // when it leaves that empty, the database's.
    using Work = std::function<bool(SqliteConnection& db, QString& refusal)>;
    // Runs `work` on an open connection under the mutex; false when it fails or the file cannot be
    // opened, with the reason in *error.
    bool withDatabase(const Work& work, QString* error = nullptr);
    // Deletes the one row that `sql` names by `identifier`; `missing` is the refusal when none is there.
    bool removeRow(const QString& sql, const QString& identifier, const QString& missing, QString* error);
    bool prepare(SqliteConnection& db);

    const QString path_;
    std::mutex mutex_;
    bool prepared_ = false;
};

} // namespace tavmesh::platform
