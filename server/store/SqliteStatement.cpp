/*
 * Runs a prepared SQLite statement through binding, stepping and column reads, turning result
 * codes into booleans or a Step and noting failures on the database with the SQL text. Values are
 * bound first, then step() or run() executes, columns are read while step() has answered Row, and
 * reset() comes before the statement is bound again.
 */
#include "server/store/SqliteStatement.h"

#include "server/store/SqliteDatabase.h"

#include <sqlite3.h>

namespace tavmesh::server {

SqliteStatement::SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement)
    : database_(database), statement_(statement) {}

// Takes the statement with it: ownership passed in at construction, so nobody else may finalize
// it.
SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

// sqlite3_reset() leaves bindings in place, so they are cleared separately. Its code is ignored
// because it repeats a failure that step() has already noted.
void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool SqliteStatement::check(int code, const char* what) {
    if (code == SQLITE_OK) {
        return true;
    }
    database_.noteError(QStringLiteral("%1 in \"%2\"")
                            .arg(QString::fromLatin1(what), QString::fromUtf8(sqlite3_sql(statement_))));
    return false;
}

bool SqliteStatement::bind(int index, qint64 value) {
    return check(sqlite3_bind_int64(statement_, index, value), "binding");
}

bool SqliteStatement::bind(int index, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is gone when this
    // returns.
    return check(sqlite3_bind_text64(statement_, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8),
                 "binding");
}

bool SqliteStatement::bind(int index, const QByteArray& blob) {
    // A null pointer would bind NULL; an empty blob stays a blob.
    return check(sqlite3_bind_blob64(statement_, index, blob.constData(), sqlite3_uint64(blob.size()),
                                     SQLITE_TRANSIENT),
                 "binding");
}

SqliteStatement::Step SqliteStatement::step() {
    switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
        return Step::Row;
    case SQLITE_DONE:
        return Step::Done;
    default:
        database_.noteError(QStringLiteral("running \"%1\"").arg(QString::fromUtf8(sqlite3_sql(statement_))));
        return Step::Failed;
    }
}

bool SqliteStatement::run() {
    Step result = step();
    while (result == Step::Row) {
        result = step();
    }
    return result == Step::Done;
}

qint64 SqliteStatement::int64At(int column) const {
    return sqlite3_column_int64(statement_, column);
}

QString SqliteStatement::textAt(int column) const {
    // The text is fetched before its size: the fetch may convert the column to UTF-8, and the byte
    // count must be of that form. A NULL column gives an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(statement_, column));
}

QByteArrayView SqliteStatement::utf8At(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return QByteArrayView(text, sqlite3_column_bytes(statement_, column));
}

QByteArray SqliteStatement::blobAt(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return QByteArray(data, sqlite3_column_bytes(statement_, column));
}

} // namespace tavmesh::server
