/*
 * Keeps calendars, events and alarms in one SQLite file. Public methods pass their SQL as a
 * function to `withDatabase`, which takes the lock, opens a connection for that one call, lets
 * `prepare` fill in the first rows and turns a failure into error text. Saving an event touches
 * several rows and so runs in a transaction. Removals delete one row and leave its dependants to
 * the cascades of the schema, which SQLite follows only on connections with foreign keys switched
 * on.
 */
#include "platform/calendar/SqliteCalendarStore.h"

#include "platform/Paths.h"
#include "platform/sqlite/SqliteConnection.h"

#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>

namespace tavmesh::platform {

namespace {

constexpr auto kFileName = "Tavmesh/Native/Calendar.sqlite";
constexpr auto kLocalSourceID = "local";
constexpr auto kLocalSourceTitle = "On this device";
constexpr auto kDefaultCalendarTitle = "Calendar";
constexpr auto kDefaultCalendarKey = "defaultCalendar";

const QString kNoSource = QStringLiteral("No source has the identifier \"%1\"");
const QString kNoCalendar = QStringLiteral("No calendar has the identifier \"%1\"");
const QString kNoEvent = QStringLiteral("No event has the identifier \"%1\"");
const QString kBadDates = QStringLiteral("The end date of an event cannot be before its start date");

// IF NOT EXISTS lets the list run on a file that already has the tables. `seq` grows with each
// insertion and gives the order of creation. The UNIQUE on `identifier` is also what allows the
// foreign keys to refer to it. A removed calendar takes its events along, and each event its
// alarms.
const QStringList kSchema{
    QStringLiteral("CREATE TABLE IF NOT EXISTS sources ("
                   " identifier TEXT PRIMARY KEY, title TEXT, source_type INTEGER NOT NULL)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS calendars ("
                   " seq INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT NOT NULL UNIQUE, title TEXT,"
                   " color INTEGER, source TEXT NOT NULL REFERENCES sources(identifier) ON DELETE CASCADE)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS events ("
                   " seq INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT NOT NULL UNIQUE,"
                   " calendar TEXT NOT NULL REFERENCES calendars(identifier) ON DELETE CASCADE,"
                   " title TEXT, location TEXT, notes TEXT, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,"
                   " all_day INTEGER NOT NULL)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS events_by_start ON events (start_ms)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS alarms ("
                   " event TEXT NOT NULL REFERENCES events(identifier) ON DELETE CASCADE,"
                   " position INTEGER NOT NULL, absolute_ms INTEGER, relative_seconds INTEGER NOT NULL)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS alarms_by_event ON alarms (event)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)"),
};

// `readCalendar` takes these columns by position, so their order must change in both places
// together. Callers append a condition or an ordering that begins with a space.
const QString kCalendarColumns = QStringLiteral("SELECT identifier, title, color, source FROM calendars");
// `readEvents` relies on this order in the same way, with indexes 0 to 7.
const QString kEventColumns = QStringLiteral(
    "SELECT identifier, calendar, title, location, notes, start_ms, end_ms, all_day FROM events");

// A null text is stored as NULL and an empty one as an empty text, which keeps "no notes" apart
// from blank notes.
QVariant textOrNull(const QString& text) {
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Packs opacity, red, green and blue into one number, highest byte first; no colour becomes NULL.
// Parts outside 0 to 255 are clamped first, as they would spill into their neighbours. Opaque red
// is 0xFFFF0000 = 4294901760, which stays positive only because the type has 64 bits.
QVariant packColor(const std::optional<Color>& color) {
    if (!color) {
        return QVariant(QMetaType::fromType<qint64>());
    }
    const auto byte = [](int v) { return static_cast<qint64>(std::clamp(v, 0, 255)); };
    return (byte(color->alpha) << 24) | (byte(color->red) << 16) | (byte(color->green) << 8) | byte(color->blue);
}

// NULL is tested before the number is read: otherwise a calendar without a colour would come back
// as 0, a fully transparent black.
std::optional<Color> unpackColor(const QVariant& value) {
    if (value.isNull()) {
        return std::nullopt;
    }
    const qint64 v = value.toLongLong();
    return Color{int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff), int((v >> 24) & 0xff)};
}

// The instant is kept to the millisecond, but the time zone of the saved date is not: every date
// read back is in UTC.
QDateTime dateOf(const QVariant& ms) {
    return QDateTime::fromMSecsSinceEpoch(ms.toLongLong(), QTimeZone::utc());
}

void fail(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

QString newIdentifier() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

CalendarRecord readCalendar(const QSqlQuery& q) {
    return {q.value(0).toString(), q.value(1).toString(), unpackColor(q.value(2)), q.value(3).toString()};
}

// `where` becomes part of the SQL text, so outside values belong in `values`, bound to its
// question marks. A query that fails gives an empty list, the same as one that finds nothing.
QList<CalendarRecord> readCalendars(SqliteConnection& db, const QString& where, const QVariantList& values) {
    QList<CalendarRecord> result;
    QSqlQuery q(db.database());
    if (db.run(q, kCalendarColumns + where, values)) {
        while (q.next()) {
            result.append(readCalendar(q));
        }
    }
    return result;
}

std::optional<CalendarRecord> firstCalendar(SqliteConnection& db, const QString& where, const QVariantList& values) {
    const QList<CalendarRecord> found = readCalendars(db, where, values);
    return found.isEmpty() ? std::nullopt : std::optional(found.first());
}

bool exists(SqliteConnection& db, const QString& sql, const QString& identifier) {
    QSqlQuery q(db.database());
    return db.run(q, sql, {identifier}) && q.next();
}

// Reads the matching events first and then the alarms of each, so 30 events take 31 queries.
// Nothing is returned when any query fails, which callers can tell from an empty list, and no
// event comes back with part of its alarms.
std::optional<QList<CalendarEvent>> readEvents(SqliteConnection& db, const QString& where,
                                                const QVariantList& values) {
    QSqlQuery q(db.database());
    if (!db.run(q, kEventColumns + where, values)) {
        return std::nullopt;
    }
    QList<CalendarEvent> events;
    while (q.next()) {
        CalendarEvent e;
        e.identifier = q.value(0).toString();
        e.calendarIdentifier = q.value(1).toString();
        e.title = q.value(2).toString();
        e.location = q.value(3).toString();
        e.notes = q.value(4).toString();
        e.startDate = dateOf(q.value(5));
        e.endDate = dateOf(q.value(6));
        e.allDay = q.value(7).toBool();
        events.append(e);
    }
    for (CalendarEvent& e : events) {
        QSqlQuery a(db.database());
        if (!db.run(a,
                    QStringLiteral("SELECT absolute_ms, relative_seconds FROM alarms WHERE event = ? "
                                   "ORDER BY position"),
                    {e.identifier})) {
            return std::nullopt;
        }
        while (a.next()) {
            CalendarAlarm alarm;
            // A NULL here marks an alarm relative to the start of the event; the offset is read in
            // both cases.
            if (!a.value(0).isNull()) {
                alarm.absoluteDate = dateOf(a.value(0));
            }
            alarm.relativeOffset = a.value(1).toLongLong();
            e.alarms.append(alarm);
        }
    }
    return events;
}

// Runs `work` in a transaction: all of it is written, or nothing.
bool inTransaction(SqliteConnection& db, const std::function<bool()>& work) {
    if (!db.begin()) {
        return false;
    }
    // A failed commit is rolled back like failed work, so the connection is not left inside an
    // open transaction.
    if (!work() || !db.commit()) {
        db.rollback();
        return false;
    }
    return true;
}

} // namespace

SqliteCalendarStore::SqliteCalendarStore(const QString& path) : path_(path) {}

QString SqliteCalendarStore::defaultPath() {
    return Paths::applicationSupportDir() + QLatin1Char('/') + QLatin1String(kFileName);
}

// Adds the local source and, the first time, the default calendar. `prepared_` stays false after a
// failure, so the next call on the store tries again. Must run under the lock of `withDatabase`,
// which guards that flag.
bool SqliteCalendarStore::prepare(SqliteConnection& db) {
    if (prepared_) {
        return true;
    }
    prepared_ = inTransaction(db, [&] {
        QSqlQuery source(db.database());
        QSqlQuery setting(db.database());
        if (!db.run(source, QStringLiteral("INSERT OR IGNORE INTO sources VALUES (?, ?, ?)"),
                    {QLatin1String(kLocalSourceID), QLatin1String(kLocalSourceTitle),
                     static_cast<int>(SourceType::Local)}) ||
            !db.run(setting, QStringLiteral("SELECT 1 FROM settings WHERE key = ?"),
                    {QLatin1String(kDefaultCalendarKey)})) {
            return false;
        }
        // The settings row, not the calendar itself, shows that a default calendar was once made.
        // It stays when that calendar is removed, so a removed default is not created again at the
        // next start.
        if (setting.next()) {
            return true;
        }
        const QString identifier = newIdentifier();
        QSqlQuery calendar(db.database());
        QSqlQuery remember(db.database());
        // The transaction ties the two rows together: a calendar saved without its settings row
        // would be joined by a second one at the next attempt.
        return db.run(calendar, QStringLiteral("INSERT INTO calendars (identifier, title, source) VALUES (?, ?, ?)"),
                      {identifier, QLatin1String(kDefaultCalendarTitle), QLatin1String(kLocalSourceID)}) &&
               db.run(remember, QStringLiteral("INSERT INTO settings VALUES (?, ?)"),
                      {QLatin1String(kDefaultCalendarKey), identifier});
    });
    return prepared_;
}

bool SqliteCalendarStore::withDatabase(const Work& work, QString* error) {
    // Covers the whole operation, `prepared_` included, so calls from several threads run one
    // after another. The connection is opened inside the call because Qt ties an SQL connection to
    // the thread that made it.
    std::lock_guard lock(mutex_);
    // The tables are made once per store object.
    SqliteConnection db(path_, prepared_ ? QStringList() : kSchema);
    if (!db.isOpen() || !prepare(db)) {
        fail(error, db.lastError());
        return false;
    }
    QString refusal;
    // `work` fills `refusal` when the SQL ran but the request cannot be met, such as an unknown
    // identifier. Left empty, it means that a statement failed, and the connection's own error
    // text is reported.
    if (!work(db, refusal)) {
        fail(error, refusal.isEmpty() ? db.lastError() : refusal);
        return false;
    }
    return true;
}

// `sql` must delete by identifier through a single question mark; `missing` is the message for an
// unknown identifier, with %1 in its place.
bool SqliteCalendarStore::removeRow(const QString& sql, const QString& identifier, const QString& missing,
                                    QString* error) {
    return withDatabase(
        [&](SqliteConnection& db, QString& refusal) {
            QSqlQuery q(db.database());
            if (!db.run(q, sql, {identifier})) {
                return false;
            }
            // Deleting nothing is a success in SQL, so the count tells whether the row existed.
            // SQLite leaves out rows removed by a cascade: a calendar with 20 events still counts
            // as 1.
            if (q.numRowsAffected() != 1) {
                refusal = missing.arg(identifier);
                return false;
            }
            return true;
        },
        error);
}

std::optional<CalendarRecord> SqliteCalendarStore::defaultCalendarForNewEvents() {
    std::optional<CalendarRecord> result;
    // The function answers true even when it finds nothing, since a missing calendar is a normal
    // result. If the database cannot be opened it does not run at all, and `result` stays empty.
    withDatabase([&](SqliteConnection& db, QString&) {
        result = firstCalendar(db, QStringLiteral(" WHERE identifier = (SELECT value FROM settings WHERE key = ?)"),
                               {QLatin1String(kDefaultCalendarKey)});
        if (!result) {
            // The default calendar was removed: the oldest one left takes its place.
            result = firstCalendar(db, QStringLiteral(" ORDER BY seq LIMIT 1"), {});
        }
        return true;
    });
    return result;
}

QList<CalendarRecord> SqliteCalendarStore::calendars() {
    QList<CalendarRecord> result;
    withDatabase([&](SqliteConnection& db, QString&) {
        result = readCalendars(db, QStringLiteral(" ORDER BY seq"), {});
        return true;
    });
    return result;
}

std::optional<CalendarRecord> SqliteCalendarStore::calendarWithIdentifier(const QString& identifier) {
    std::optional<CalendarRecord> result;
    withDatabase([&](SqliteConnection& db, QString&) {
        result = firstCalendar(db, QStringLiteral(" WHERE identifier = ?"), {identifier});
        return true;
    });
    return result;
}

QList<CalendarSource> SqliteCalendarStore::sources() {
    QList<CalendarSource> result;
    withDatabase([&](SqliteConnection& db, QString&) {
        QSqlQuery q(db.database());
        // This table has no `seq` column; its rowid gives the order of insertion.
        if (db.run(q, QStringLiteral("SELECT identifier, title, source_type FROM sources ORDER BY rowid"))) {
            while (q.next()) {
                result.append({q.value(0).toString(), q.value(1).toString(),
                               static_cast<SourceType>(q.value(2).toInt())});
            }
        }
        return true;
    });
    return result;
}

bool SqliteCalendarStore::saveCalendar(CalendarRecord& calendar, QString* error) {
    // Chosen here but written into `calendar` only after success, so a record whose first save
    // failed still has an empty identifier and can be saved again as new.
    const QString identifier = calendar.identifier.isEmpty() ? newIdentifier() : calendar.identifier;
    const bool ok = withDatabase(
        [&](SqliteConnection& db, QString& refusal) {
            // Asked beforehand so that the caller gets a message naming the source instead of a
            // constraint error.
            if (!exists(db, QStringLiteral("SELECT 1 FROM sources WHERE identifier = ?"), calendar.sourceIdentifier)) {
                refusal = kNoSource.arg(calendar.sourceIdentifier);
                return false;
            }
            QSqlQuery q(db.database());
            // The identifier comes last because both statements below bind this list: it is the
            // fourth column of the INSERT and the WHERE value of the UPDATE.
            const QVariantList values{textOrNull(calendar.title), packColor(calendar.color),
                                      calendar.sourceIdentifier, identifier};
            if (calendar.identifier.isEmpty()) {
                return db.run(q, QStringLiteral("INSERT INTO calendars (title, color, source, identifier) "
                                                "VALUES (?, ?, ?, ?)"),
                              values);
            }
            if (!db.run(q, QStringLiteral("UPDATE calendars SET title = ?, color = ?, source = ? WHERE identifier = ?"),
                        values)) {
                return false;
            }
            // SQLite counts a matched row even if its values stay the same, so saving an unchanged
            // calendar passes and 0 means an unknown identifier.
            if (q.numRowsAffected() != 1) {
                refusal = kNoCalendar.arg(identifier);
                return false;
            }
            return true;
        },
        error);
    if (ok) {
        calendar.identifier = identifier;
    }
    return ok;
}

bool SqliteCalendarStore::removeCalendar(const QString& identifier, QString* error) {
    return removeRow(QStringLiteral("DELETE FROM calendars WHERE identifier = ?"), identifier, kNoCalendar, error);
}

std::optional<CalendarEvent> SqliteCalendarStore::eventWithIdentifier(const QString& identifier) {
    std::optional<CalendarEvent> result;
    withDatabase([&](SqliteConnection& db, QString&) {
        const auto found = readEvents(db, QStringLiteral(" WHERE identifier = ?"), {identifier});
        // An unknown identifier and a failed read both leave `result` empty. There is at most one
        // match, the identifier being unique.
        if (found && !found->isEmpty()) {
            result = found->first();
        }
        return true;
    });
    return result;
}

bool SqliteCalendarStore::saveEvent(CalendarEvent& event, QString* error) {
    // Refused before the database is opened. An event that ends at the moment it starts is
    // accepted.
    if (!event.startDate.isValid() || !event.endDate.isValid() || event.endDate < event.startDate) {
        fail(error, kBadDates);
        return false;
    }
    const QString identifier = event.identifier.isEmpty() ? newIdentifier() : event.identifier;
    const bool ok = withDatabase(
        [&](SqliteConnection& db, QString& refusal) {
            // The event and its alarms are written together: if the third alarm fails, the event
            // row, the cleared alarms and the first two are all undone.
            return inTransaction(db, [&] {
                if (!exists(db, QStringLiteral("SELECT 1 FROM calendars WHERE identifier = ?"),
                            event.calendarIdentifier)) {
                    // Set inside the transaction's function but owned by `withDatabase`, so the
                    // text outlives the rollback and reaches the caller.
                    refusal = kNoCalendar.arg(event.calendarIdentifier);
                    return false;
                }
                const QVariantList values{event.calendarIdentifier, textOrNull(event.title),
                                          textOrNull(event.location), textOrNull(event.notes),
                                          event.startDate.toMSecsSinceEpoch(), event.endDate.toMSecsSinceEpoch(),
                                          event.allDay ? 1 : 0, identifier};
                QSqlQuery q(db.database());
                if (event.identifier.isEmpty()) {
                    if (!db.run(q, QStringLiteral("INSERT INTO events (calendar, title, location, notes, start_ms, "
                                                  "end_ms, all_day, identifier) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                                values)) {
                        return false;
                    }
                } else {
                    if (!db.run(q, QStringLiteral("UPDATE events SET calendar = ?, title = ?, location = ?, "
                                                  "notes = ?, start_ms = ?, end_ms = ?, all_day = ? "
                                                  "WHERE identifier = ?"),
                                values)) {
                        return false;
                    }
                    if (q.numRowsAffected() != 1) {
                        refusal = kNoEvent.arg(identifier);
                        return false;
                    }
                    // Alarms have no identifier to match old ones with, so the stored set is
                    // dropped and written anew. A new event has none to drop.
                    QSqlQuery clear(db.database());
                    if (!db.run(clear, QStringLiteral("DELETE FROM alarms WHERE event = ?"), {identifier})) {
                        return false;
                    }
                }
                // The index is stored as the position, by which `readEvents` sorts, so the list
                // keeps its order.
                for (qsizetype i = 0; i < event.alarms.size(); ++i) {
                    const CalendarAlarm& alarm = event.alarms[i];
                    QSqlQuery a(db.database());
                    const QVariant absolute = alarm.absoluteDate ? QVariant(alarm.absoluteDate->toMSecsSinceEpoch())
                                                                 : QVariant(QMetaType::fromType<qint64>());
                    if (!db.run(a, QStringLiteral("INSERT INTO alarms VALUES (?, ?, ?, ?)"),
                                {identifier, i, absolute, alarm.relativeOffset})) {
                        return false;
                    }
                }
                return true;
            });
        },
        error);
    // Reached only after the commit, so the caller never sees an identifier for an event that was
    // rolled back.
    if (ok) {
        event.identifier = identifier;
    }
    return ok;
}

bool SqliteCalendarStore::removeEvent(const QString& identifier, QString* error) {
    return removeRow(QStringLiteral("DELETE FROM events WHERE identifier = ?"), identifier, kNoEvent, error);
}

std::optional<QList<CalendarEvent>> SqliteCalendarStore::eventsMatching(const QDateTime& start, const QDateTime& end,
                                                                         const std::optional<QStringList>& calendars) {
    std::optional<QList<CalendarEvent>> result;
    withDatabase([&](SqliteConnection& db, QString&) {
        // Two spans overlap when each starts no later than the other ends, so the first mark takes
        // the end of the range and the second its start. For 10:00 to 11:00, events of 9:30 to
        // 10:00 and 11:00 to 12:00 both match; one that starts at 11:01 does not.
        QString where = QStringLiteral(" WHERE start_ms <= ? AND end_ms >= ?");
        QVariantList values{end.toMSecsSinceEpoch(), start.toMSecsSinceEpoch()};
        // No list means all calendars, while an empty list gives "IN ()", which SQLite accepts and
        // which matches no event.
        if (calendars) {
            QStringList marks;
            // One mark for each identifier, three giving "?,?,?". The identifiers are bound after
            // the two times, in the order of the marks, and do not enter the SQL text.
            for (const QString& identifier : *calendars) {
                marks << QStringLiteral("?");
                values << identifier;
            }
            where += QStringLiteral(" AND calendar IN (%1)").arg(marks.join(QLatin1Char(',')));
        }
        // Events with the same start come in the order they were made, which keeps the result
        // stable between calls.
        result = readEvents(db, where + QStringLiteral(" ORDER BY start_ms, seq"), values);
        return result.has_value();
    });
    return result;
}

} // namespace tavmesh::platform
