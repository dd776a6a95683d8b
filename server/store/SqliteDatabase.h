#pragma once

#include "core/LoggableObject.h"
#include "server/store/SqliteStatement.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace tavmesh::server {

// One SQLite file of the server, for the stores that keep their state across a restart. The file
// is made owner-only before SQLite sees it, runs in WAL mode (readers never wait for the writer,
// and a commit is one append) and waits for a busy file instead of failing at once.
//
// Values only ever reach SQL as bound parameters: statements are fixed texts of the caller,
// prepared once and kept (statement()). Every failure is answered, never thrown, and the text of
// the last one is lastError().
//
// The connection is one object for every thread of the server's pool: the caller holds lock()
// around each use of the database and of its statements, a transaction included.
class SqliteDatabase : public LoggableObject {
public:
    // A database file whose folder must already exist. Null when the file cannot be opened, read
    // or set up as `schema` (fixed statements run in order, each "IF NOT EXISTS") says; error tells
    // why. A file that is not a database or fails its check counts as unreadable.
    static std::unique_ptr<SqliteDatabase> open(const QString& path, const QStringList& schema,
                                                QString* error = nullptr);
    // Bounds what a salvage carried over to what the store could have held (fixed statements of
    // the store), inside the salvage's transaction: whether it worked, else nothing is carried.
    using Bound = std::function<bool(SqliteDatabase&)>;

    // The same, but a file of the server's own that cannot be opened as a database is renamed aside
    // (with its journal files) as "<path>.unreadable-<UTC time>", logged with the reason, and a new
    // one made in its place with every row of it that still reads (SqliteSalvage), bounded by
    // `bound`, how many were kept and lost logged per table: the server starts with what it had, or
    // what is left of it, never silently without the old data. An empty file where one had been
    // written is logged too.
    // Null, with nothing moved, when no file can be made there (an unwritable folder) or another
    // process holds the file past the busy wait; error tells why. Null with *refused set when what
    // stands in the file's place is not the server's own: a symbolic link, or a file of another
    // user (logged: it is refused, never read nor moved, since anyone could have put it there for
    // the server to serve); error then names it and what to do.
    static std::unique_ptr<SqliteDatabase> openOrMoveAside(const QString& path, const QStringList& schema,
                                                           QString* error = nullptr, bool* refused = nullptr,
                                                           const Bound& bound = {});

    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    const QString& path() const { return path_; }

    // Held around every use of the database and its statements.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    // The prepared statement of a fixed SQL text (prepared on first use and kept), reset and with
    // its bindings cleared; null when it does not prepare (lastError() tells why). Valid as long
    // as the database.
    SqliteStatement* statement(const char* sql);
    // Runs fixed statements without values (schema, pragmas).
    bool exec(const char* sql);
    // Runs the fixed statement of sql, that answers no rows, with the values bound in order;
    // whether it worked.
    template <class... Values> bool run(const char* sql, const Values&... values) {
        SqliteStatement* prepared = statement(sql);
        return prepared && prepared->bindAll(values...) && prepared->run();
    }

    // Runs work inside one "BEGIN IMMEDIATE" transaction: committed when work answers true,
    // rolled back when it answers false or the commit fails. Whether it was committed.
    bool transaction(const std::function<bool()>& work);

    const QString& lastError() const { return lastError_; }

    // Statements report their failures here.
    void noteError(const QString& what);

    // How long a statement waits for a file another connection holds.
    static constexpr int kBusyTimeoutMs = 5000;

private:
    SqliteDatabase(const QString& path, sqlite3* handle);

    // Why a file did not open: only an unreadable one is moved aside.
    enum class Failure { Unreadable, Busy, Link, OtherOwner };

    // open(), telling also why it failed.
    static std::unique_ptr<SqliteDatabase> tryOpen(const QString& path, const QStringList& schema,
                                                   QString* error, Failure* failure);

    bool setUp(const QStringList& schema);
    // Renames the file and its journals aside; the new name of the file, or empty on failure.
    static QString moveAside(const QString& path);
    // Copies what still reads of the file moved aside into this new one, bounded, logging the
    // counts.
    void carryOver(const QString& damaged, const Bound& bound);

    const QString path_;
    sqlite3* const db_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<SqliteStatement>> statements_;
    QString lastError_;
};

} // namespace tavmesh::server
