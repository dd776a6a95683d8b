#include "server/store/SqliteSalvage.h"

#include "platform/OwnerOnlyFile.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <limits>
#include <sqlite3.h>

namespace tavmesh::server {

namespace {

constexpr const char* kTables = "SELECT name FROM sqlite_master WHERE type = 'table' "
                                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid";
constexpr const char* kSchemaReads = "SELECT count(*) FROM sqlite_master";
constexpr const char* kFromRowid = "SELECT rowid, %1 FROM %2 WHERE rowid >= ? ORDER BY rowid";
constexpr const char* kInsert = "INSERT INTO %1 (rowid, %2) VALUES (?%3)";
constexpr const char* kColumns = "PRAGMA table_info(%1)";
constexpr const char* kRowCount = "SELECT count(*) FROM %1";
constexpr qint64 kFirstRowid = std::numeric_limits<qint64>::min();
constexpr qint64 kLastRowid = std::numeric_limits<qint64>::max();

class Statement {
public:
    Statement(sqlite3* db, const QString& sql) {
        sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &handle_, nullptr);
    }
    ~Statement() { sqlite3_finalize(handle_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    sqlite3_stmt* get() const { return handle_; }

private:
    sqlite3_stmt* handle_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

QString quoted(QString name) {
    name.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QStringList column0(sqlite3* db, const QString& sql) {
    QStringList out;
    Statement statement(db, sql);
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    }
    return out;
}

QStringList columnsOf(sqlite3* db, const QString& table) {
    // The second column of table_info is the name.
    QStringList out;
    Statement statement(db, QString::fromLatin1(kColumns).arg(quoted(table)));
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1)));
    }
    return out;
}

std::optional<qint64> rowCount(sqlite3* db, const QString& table) {
    Statement count(db, QString::fromLatin1(kRowCount).arg(quoted(table)));
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return sqlite3_column_int64(count.get(), 0);
}

// Whether the rows from rowid `from` on begin with one that reads whole, or there are none. A
// damaged page may also answer a row that is not where it claims to be.
bool readsFrom(sqlite3_stmt* select, qint64 from) {
    sqlite3_reset(select);
    sqlite3_bind_int64(select, 1, from);
    const int code = sqlite3_step(select);
    const bool reads = code == SQLITE_DONE || (code == SQLITE_ROW && sqlite3_column_int64(select, 0) >= from);
    sqlite3_reset(select);
    return reads;
}

// The first rowid after `bad`, from which the rows did not read, where they read again; none when
// nothing after it does. A seek fails for every rowid up to the end of the damaged stretch and
// works after it, so the end is found by doubling steps and then halving them.
std::optional<qint64> nextReadable(sqlite3_stmt* select, qint64 bad) {
    // Offsets from bad, unsigned so that the whole rowid range fits.
    const quint64 room = quint64(kLastRowid) - quint64(bad);
    const auto at = [bad](quint64 offset) { return qint64(quint64(bad) + offset); };
    quint64 failing = 0;
    quint64 reading = 1;
    if (room == 0) {
        return std::nullopt;
    }
    while (!readsFrom(select, at(reading))) {
        if (reading == room) {
            return std::nullopt;
        }
        failing = reading;
        reading = reading > room / 2 ? room : reading * 2;
    }
    while (reading - failing > 1) {
        const quint64 middle = failing + (reading - failing) / 2;
        (readsFrom(select, at(middle)) ? reading : failing) = middle;
    }
    return at(reading);
}

SqliteSalvage::Table copyTable(sqlite3* from, sqlite3* into, const QString& name,
                               const QStringList& columns) {
    SqliteSalvage::Table table{name, 0, std::nullopt};
    QStringList names;
    for (const QString& column : columns) {
        names << quoted(column);
    }
    const QString list = names.join(QLatin1String(", "));
    Statement select(from, QString::fromLatin1(kFromRowid).arg(list, quoted(name)));
    Statement insert(into, QString::fromLatin1(kInsert).arg(quoted(name), list,
                                                            QStringLiteral(", ?").repeated(columns.size())));
    if (!select || !insert) {
        return table;
    }
    qint64 refused = 0;
    bool skipped = false;
    std::optional<qint64> start = kFirstRowid;
    while (start) {
        sqlite3_reset(select.get());
        sqlite3_bind_int64(select.get(), 1, *start);
        std::optional<qint64> last;
        int code = SQLITE_OK;
        while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
            // Rows come in rising rowids; one that does not is read from a damaged page.
            const qint64 rowid = sqlite3_column_int64(select.get(), 0);
            if (rowid < *start || (last && rowid <= *last)) {
                code = SQLITE_CORRUPT;
                break;
            }
            last = rowid;
            for (int i = 0; i <= columns.size(); ++i) {
                sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(select.get(), i));
            }
            ++(sqlite3_step(insert.get()) == SQLITE_DONE ? table.kept : refused);
            sqlite3_reset(insert.get());
        }
        if (code == SQLITE_DONE) {
            break;
        }
        skipped = true;
        if (last == kLastRowid) {
            break;
        }
        start = nextReadable(select.get(), last ? *last + 1 : *start);
    }
    sqlite3_reset(select.get());
    if (!skipped) {
        table.lost = refused;
    } else if (const std::optional<qint64> held = rowCount(from, name)) {
        // SQLite counts the rows in the table's smallest index, which the damage may have spared.
        table.lost = std::max<qint64>(0, *held - table.kept);
    }
    return table;
}

} // namespace

SqliteSalvage::Outcome SqliteSalvage::carryOver(const QString& damagedPath, sqlite3* into,
                                                const std::function<bool()>& beforeCommit) {
    Outcome outcome;
    // Read-only, through no link (but those of the folders above it, its owner's choice);
    // immutable when there is no WAL to read, so nothing is made beside it.
    const bool withWal = QFileInfo::exists(damagedPath + QLatin1String("-wal"));
    const QByteArray uri =
        "file:" + QUrl::toPercentEncoding(platform::OwnerOnlyFile::inRealFolder(damagedPath), "/") +
        (withWal ? "?mode=ro" : "?immutable=1");
    sqlite3* from = nullptr;
    int code = sqlite3_open_v2(uri.constData(), &from,
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code == SQLITE_OK) {
        // A file cut short says it holds more pages than it has, which SQLite refuses unless the
        // schema is writable; on a read-only connection that changes nothing else.
        exec(from, "PRAGMA writable_schema = ON");
        // Cells that do not fit their page are then taken for damage, not read.
        exec(from, "PRAGMA cell_size_check = ON");
        Statement schema(from, QString::fromLatin1(kSchemaReads));
        code = schema && sqlite3_step(schema.get()) == SQLITE_ROW ? SQLITE_OK : SQLITE_CORRUPT;
    }
    if (code != SQLITE_OK) {
        outcome.error = QString::fromUtf8(from ? sqlite3_errmsg(from) : sqlite3_errstr(code));
        sqlite3_close(from);
        return outcome;
    }
    if (!exec(into, "BEGIN IMMEDIATE")) {
        outcome.error = QString::fromUtf8(sqlite3_errmsg(into));
        sqlite3_close(from);
        return outcome;
    }
    for (const QString& table : column0(into, QString::fromLatin1(kTables))) {
        const QStringList there = columnsOf(from, table);
        QStringList common;
        for (const QString& column : columnsOf(into, table)) {
            if (there.contains(column)) {
                common << column;
            }
        }
        if (!common.isEmpty()) {
            outcome.tables << copyTable(from, into, table, common);
        }
    }
    if (beforeCommit && !beforeCommit()) {
        outcome.error = QStringLiteral("what was carried over could not be bounded: %1")
                            .arg(QString::fromUtf8(sqlite3_errmsg(into)));
        outcome.tables.clear();
        exec(into, "ROLLBACK");
    } else if (!exec(into, "COMMIT")) {
        outcome.error = QString::fromUtf8(sqlite3_errmsg(into));
        outcome.tables.clear();
        exec(into, "ROLLBACK");
    }
    sqlite3_close(from);
    return outcome;
}

} // namespace tavmesh::server
