/*
 * Opens one SQLite file in the constructor, step by step: the first step that fails records its
 * text and returns, so open_ turns true only once the last schema statement has run. Later
 * statements go through run or exec, which answer false on failure and leave the reason in
 * lastError_. A later success does not clear that text, so it means something only right after a
 * failure.
 */
#include "platform/sqlite/SqliteConnection.h"

#include "platform/OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <atomic>
#include <sys/stat.h>

namespace tavmesh::platform {

namespace {

constexpr auto kDriver = "QSQLITE";
constexpr auto kConnectOptions = "QSQLITE_BUSY_TIMEOUT=5000";
constexpr auto kForeignKeys = "PRAGMA foreign_keys = ON";

// Qt registers connections by name for the whole process, and adding a name already in use
// replaces the older connection; the atomic counter keeps names distinct across threads.
QString uniqueName() {
    static std::atomic<quint64> counter{0};
    return QStringLiteral("tavmesh.sqlite.%1").arg(counter.fetch_add(1));
}

} // namespace

bool SqliteConnection::prepareOwnerOnlyFile(const QString& path) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!OwnerOnlyFile::makeFolder(dir) || ::chmod(QFile::encodeName(dir).constData(), S_IRWXU) != 0) {
        return false;
    }
    return OwnerOnlyFile::open(path, OwnerOnlyFile::Mode::OpenOrCreate).isOpen();
}

SqliteConnection::SqliteConnection(const QString& path, const QStringList& schema) : name_(uniqueName()) {
    db_ = QSqlDatabase::addDatabase(QString::fromLatin1(kDriver), name_);
    if (!prepareOwnerOnlyFile(path)) {
        noteError(QStringLiteral("Cannot create %1").arg(path));
        return;
    }
    db_.setDatabaseName(path);
    db_.setConnectOptions(QString::fromLatin1(kConnectOptions));
    if (!db_.open()) {
        noteError(db_.lastError().text());
        return;
    }
    // SQLite holds this setting per connection, not in the file, so it is made at every open.
    if (!exec(QString::fromLatin1(kForeignKeys))) {
        return;
    }
    // The schema runs at each construction, also on a file that already has it, so its statements
    // must bear repetition.
    for (const QString& statement : schema) {
        if (!exec(statement)) {
            return;
        }
    }
    open_ = true;
}

SqliteConnection::~SqliteConnection() {
    if (db_.isOpen()) {
        db_.close();
    }
    // Qt expects no QSqlDatabase copy to refer to a connection being removed, so the member is
    // emptied first.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

bool SqliteConnection::run(QSqlQuery& query, const QString& sql, const QVariantList& values) {
    if (!query.prepare(sql)) {
        noteError(query.lastError().text());
        return false;
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        noteError(query.lastError().text());
        return false;
    }
    return true;
}

bool SqliteConnection::exec(const QString& sql) {
    QSqlQuery query(db_);
    if (!query.exec(sql)) {
        noteError(query.lastError().text());
        return false;
    }
    return true;
}

void SqliteConnection::noteError(const QString& text) {
    lastError_ = text.isEmpty() ? QStringLiteral("Unknown database error") : text;
}

} // namespace tavmesh::platform
