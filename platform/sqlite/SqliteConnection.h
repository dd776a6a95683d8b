#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

class QSqlQuery;

namespace tavmesh::platform {

// One Qt SQL connection to an SQLite file, for the thread that makes it (a Qt SQL connection belongs to
// its thread). Foreign keys are enforced and a busy file is waited for; the connection is closed and
// removed when the object goes. Values are always bound as parameters, never spliced into SQL.
class SqliteConnection {
public:
    // Opens `path` (made owner-only first, see prepareOwnerOnlyFile) and runs each statement of
    // `schema`; isOpen() says whether all of that worked.
    SqliteConnection(const QString& path, const QStringList& schema);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool isOpen() const { return open_; }
    QSqlDatabase& database() { return db_; }

    // Prepares `sql`, binds `values` in order and runs it.
    bool run(QSqlQuery& query, const QString& sql, const QVariantList& values = {});
    // A fixed statement without values.
    bool exec(const QString& sql);

    bool begin() { return exec(QStringLiteral("BEGIN IMMEDIATE")); }
    bool commit() { return exec(QStringLiteral("COMMIT")); }
    void rollback() { exec(QStringLiteral("ROLLBACK")); }

    // The text of the last failure of this connection.
    const QString& lastError() const { return lastError_; }

    // Makes the file's folder (mode 0700) and the file itself (0600, see OwnerOnlyFile: a link in
    // its place is refused) before SQLite sees it, so that the file and its journals are readable
    // by their owner only.
    static bool prepareOwnerOnlyFile(const QString& path);

private:
    void noteError(const QString& text);

    QString name_;
    QSqlDatabase db_;
    bool open_ = false;
    QString lastError_;
};

} // namespace tavmesh::platform
