#include "server/store/SqliteDatabase.h"

#include "platform/OwnerOnlyFile.h"
#include "server/store/SqliteSalvage.h"
#include "server/store/SqliteStatement.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <sqlite3.h>

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionOpen = "-[SqliteDatabase open]";
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr const char* kMovedAside = "%1 is unreadable (%2); it was moved to %3 and a new one made, with what "
                                    "still reads of it";
constexpr const char* kTableCarried = "%1, table %2: rows carried over %3, lost %4";
constexpr const char* kTableCarriedLossUnknown = "%1, table %2: rows carried over %3, lost an unknown number";
constexpr const char* kNothingRead = "%1: nothing of it could be read (%2)";
constexpr const char* kEmptyFile = "%1 is empty: what the server kept there is gone, it starts without it";
constexpr const char* kLinkRefused =
    "%1 is a symbolic link, refused: a link in place of a database file could lead to any file, so it is "
    "neither opened nor moved aside (a link to a folder above it is followed)";
constexpr const char* kOtherOwnerRefused =
    "%1 belongs to another user, refused: the server did not write it, so it is neither opened nor moved "
    "aside, and nothing of it is read";
constexpr const char* kRefusedRemedy =
    "%1; it is left as it is and the server does not start with it: remove "
    "it (a new one is made), or put a file of the server's user in its place";

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// Another process holding the file is no reason to think it damaged.
bool isBusy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

} // namespace

SqliteDatabase::SqliteDatabase(const QString& path, sqlite3* handle)
    : LoggableObject(QStringLiteral("SqliteDatabase")), path_(path), db_(handle) {}

SqliteDatabase::~SqliteDatabase() {
    // Statements first: a connection with statements left does not close.
    statements_.clear();
    sqlite3_close(db_);
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const QString& path, const QStringList& schema,
                                                     QString* error) {
    return tryOpen(path, schema, error, nullptr);
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::tryOpen(const QString& path, const QStringList& schema,
                                                        QString* error, Failure* failure) {
    const auto failed = [failure](Failure why) {
        if (failure) {
            *failure = why;
        }
    };
    failed(Failure::Unreadable);
    {
        // Made, or kept, owner-only before SQLite opens it: SQLite gives its
        // journals the mode of the database file.
        const platform::OwnerOnlyFile file =
            platform::OwnerOnlyFile::open(path, platform::OwnerOnlyFile::Mode::OpenOrCreate);
        if (!file.isOpen()) {
            setError(error, file.error());
            // A link or another user's file is not the server's: not a damaged file of its own.
            const int number = file.errorNumber();
            failed(number == ELOOP   ? Failure::Link
                   : number == EPERM ? Failure::OtherOwner
                                     : Failure::Unreadable);
            return nullptr;
        }
        // SQLite takes an empty file for an empty database; but this one was
        // written before.
        if (!file.created() && file.sizeAtOpen() == 0) {
            TavLogger::getLogFor(QStringLiteral("SqliteDatabase"))
                ->errorMessage(QString::fromLatin1(kEmptyFile).arg(path), kFunctionOpen);
        }
    }
    // NOFOLLOW refuses a link anywhere in the path, and the folders above the file are
    // their owner's choice: SQLite is given the folder's real path.
    sqlite3* handle = nullptr;
    const int code =
        sqlite3_open_v2(QFile::encodeName(platform::OwnerOnlyFile::inRealFolder(path)).constData(), &handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code != SQLITE_OK) {
        if (handle && sqlite3_extended_errcode(handle) == SQLITE_CANTOPEN_SYMLINK) {
            // Only a link made since the checks above gets here.
            setError(error, QString::fromLatin1(platform::OwnerOnlyFile::kLinkRefused).arg(path));
            failed(Failure::Link);
        } else {
            setError(error, QStringLiteral("cannot open %1: %2")
                                .arg(path, QString::fromUtf8(handle ? sqlite3_errmsg(handle)
                                                                    : sqlite3_errstr(code))));
        }
        sqlite3_close(handle);
        return nullptr;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(path, handle));
    if (!database->setUp(schema)) {
        setError(error, QStringLiteral("%1: %2").arg(path, database->lastError()));
        if (isBusy(sqlite3_extended_errcode(handle))) {
            failed(Failure::Busy);
        }
        return nullptr;
    }
    return database;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::openOrMoveAside(const QString& path,
                                                                const QStringList& schema, QString* error,
                                                                bool* refused, const Bound& bound) {
    if (refused) {
        *refused = false;
    }
    QString reason;
    Failure failure = Failure::Unreadable;
    if (auto database = tryOpen(path, schema, &reason, &failure)) {
        return database;
    }
    const auto log = TavLogger::getLogFor(QStringLiteral("SqliteDatabase"));
    // A link or another user's file was refused, not read: what it holds may be a good
    // database, or anything someone put there for the server to serve.
    if (failure == Failure::Link || failure == Failure::OtherOwner) {
        log->errorMessage(
            QString::fromLatin1(failure == Failure::Link ? kLinkRefused : kOtherOwnerRefused).arg(path),
            kFunctionOpen);
        setError(error, QString::fromLatin1(kRefusedRemedy).arg(reason));
        if (refused) {
            *refused = true;
        }
        return nullptr;
    }
    // A file another server holds is left alone: it is not damaged, only in use.
    // Nothing to move when there is no file: it could not be made.
    if (failure == Failure::Busy || !QFileInfo::exists(path)) {
        setError(error, reason);
        return nullptr;
    }
    const QString moved = moveAside(path);
    if (moved.isEmpty()) {
        log->errorMessage(QStringLiteral("%1 is unreadable and cannot be moved aside").arg(reason),
                          kFunctionOpen);
        setError(error, reason);
        return nullptr;
    }
    log->errorMessage(QString::fromLatin1(kMovedAside).arg(path, reason, moved), kFunctionOpen);
    auto database = open(path, schema, error);
    if (database) {
        database->carryOver(moved, bound);
    }
    return database;
}

void SqliteDatabase::carryOver(const QString& damaged, const Bound& bound) {
    const SqliteSalvage::Outcome outcome = SqliteSalvage::carryOver(
        damaged, db_, bound ? [&] { return bound(*this); } : std::function<bool()>());
    if (!outcome.error.isEmpty()) {
        log()->errorMessage(QString::fromLatin1(kNothingRead).arg(damaged, outcome.error), kFunctionOpen);
        return;
    }
    for (const SqliteSalvage::Table& table : outcome.tables) {
        const QString kept = QString::number(table.kept);
        const QString line =
            table.lost ? QString::fromLatin1(kTableCarried)
                             .arg(damaged, table.name, kept, QString::number(*table.lost))
                       : QString::fromLatin1(kTableCarriedLossUnknown).arg(damaged, table.name, kept);
        log()->errorMessage(line, kFunctionOpen);
    }
}

QString SqliteDatabase::moveAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString moved = QStringLiteral("%1.unreadable-%2").arg(path, stamp);
    for (int n = 2; QFileInfo::exists(moved); ++n) {
        moved = QStringLiteral("%1.unreadable-%2-%3").arg(path, stamp).arg(n);
    }
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(moved).constData()) != 0) {
        return {};
    }
    // The journals go with the file, named so that SQLite finds them beside it
    // there.
    for (const char* suffix : kJournalSuffixes) {
        const QString journal = path + QLatin1String(suffix);
        if (QFileInfo::exists(journal)) {
            ::rename(QFile::encodeName(journal).constData(),
                     QFile::encodeName(moved + QLatin1String(suffix)).constData());
        }
    }
    return moved;
}

bool SqliteDatabase::setUp(const QStringList& schema) {
    // WAL: a commit is one append and readers do not wait for it. NORMAL is safe
    // against a crash of the server under WAL; a power cut may lose the last
    // commits, never the file.
    if (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA synchronous = NORMAL") ||
        !exec("PRAGMA foreign_keys = ON")) {
        return false;
    }
    SqliteStatement* check = statement("PRAGMA quick_check");
    if (!check || check->step() != SqliteStatement::Step::Row) {
        return false;
    }
    if (const QString verdict = check->textAt(0); verdict != QLatin1String("ok")) {
        noteError(QStringLiteral("failed its check: %1").arg(verdict.left(200)));
        return false;
    }
    check->reset();
    for (const QString& sql : schema) {
        if (!exec(sql.toUtf8().constData())) {
            return false;
        }
    }
    return true;
}

SqliteStatement* SqliteDatabase::statement(const char* sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* prepared = nullptr;
        const int code = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
        if (code != SQLITE_OK) {
            noteError(QStringLiteral("cannot prepare \"%1\"").arg(QString::fromUtf8(sql)));
            return nullptr;
        }
        it = statements_.emplace(sql, std::make_unique<SqliteStatement>(*this, prepared)).first;
    }
    it->second->reset();
    return it->second.get();
}

bool SqliteDatabase::exec(const char* sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (code != SQLITE_OK) {
        noteError(QStringLiteral("\"%1\" failed").arg(QString::fromUtf8(sql)));
        return false;
    }
    return true;
}

bool SqliteDatabase::transaction(const std::function<bool()>& work) {
    if (!exec("BEGIN IMMEDIATE")) {
        return false;
    }
    if (work() && exec("COMMIT")) {
        return true;
    }
    // A failed COMMIT may leave the transaction open; ROLLBACK ends it either
    // way.
    const QString reason = lastError_;
    exec("ROLLBACK");
    lastError_ = reason;
    return false;
}

void SqliteDatabase::noteError(const QString& what) {
    lastError_ = QStringLiteral("%1: %2").arg(what, QString::fromUtf8(sqlite3_errmsg(db_)));
}

} // namespace tavmesh::server
