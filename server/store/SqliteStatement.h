#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct sqlite3_stmt;

namespace tavmesh::server {

class SqliteDatabase;

// One prepared statement of a SqliteDatabase, used under the database's lock. Parameters are
// numbered from 1, as "?" appear in the SQL text; columns from 0.
class SqliteStatement {
public:
    enum class Step { Row, Done, Failed };

    SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Ready for a new run: the last one's rows dropped and every parameter null.
    void reset();

    // Whether the value was bound (a bad index fails, and the failure is noted on the database).
    bool bind(int index, qint64 value);
    bool bind(int index, const QString& text);
    bool bind(int index, const QByteArray& blob);
    // Binds the values in order from the first parameter; whether every one was bound.
    template <class... Values>
    bool bindAll(const Values&... values) {
        int index = 0;
        return (bind(++index, values) && ...);
    }

    // The next row, the end, or a failure (noted on the database).
    Step step();
    // Runs a statement that answers no rows to its end; whether it worked.
    bool run();

    qint64 int64At(int column) const;
    QString textAt(int column) const;
    // A text's UTF-8 bytes as the file holds them, unconverted: good until the next step or reset.
    QByteArrayView utf8At(int column) const;
    QByteArray blobAt(int column) const;

private:
    bool check(int code, const char* what);

    SqliteDatabase& database_;
    sqlite3_stmt* const statement_;
};

} // namespace tavmesh::server
