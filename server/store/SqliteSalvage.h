#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

struct sqlite3;

namespace tavmesh::server {

// What still reads of a damaged SQLite file, copied into a new database of the same tables. The
// library's recovery API is not in the SQLite that the system ships (it is built into SQLite's own
// shell only), so this reads the damaged file as an ordinary read-only database, table by table in
// rowid order: where a stretch of rows cannot be read (a damaged page, a broken overflow chain),
// it seeks for the first rowid after it that reads and goes on from there, so one bad page costs
// the rows on it and no more. The damaged file is opened read-only and left as it was.
class SqliteSalvage {
public:
    struct Table {
        QString name;
        qint64 kept = 0;
        // Null when the damaged file no longer tells how many rows it held.
        std::optional<qint64> lost;
    };
    struct Outcome {
        // Empty when the damaged file's tables could be read at all.
        QString error;
        QList<Table> tables;
    };

    // Copies, in one transaction of `into` (open, its schema made, in no transaction), the rows of
    // each table of `into` that the file at damagedPath has too, in the columns both have. A row
    // `into` refuses (a constraint, a foreign key whose row was lost) counts as lost. beforeCommit,
    // when given, runs in that transaction after the copy: when it answers false nothing is kept.
    static Outcome carryOver(const QString& damagedPath, sqlite3* into,
                             const std::function<bool()>& beforeCommit = {});
};

} // namespace tavmesh::server
