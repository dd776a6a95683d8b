/*
 * Stores the items as rows of one SQLite table. Every operation goes through withDatabase, which
 * under the mutex prepares the file, opens a fresh connection, makes sure of the table, runs the
 * operation's lambda and closes again. The helpers build bound statements and answer status codes;
 * add and replace run them in a transaction and roll it back when a helper fails.
 */
#include "platform/security/SqliteKeyStore.h"

#include "platform/security/SecurityStatus.h"
#include "platform/sqlite/SqliteConnection.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace tavmesh::platform {

namespace {

constexpr auto kDriver = "QSQLITE";
// In milliseconds: a statement waits up to five seconds for another connection's lock before it
// fails.
constexpr auto kConnectOptions = "QSQLITE_BUSY_TIMEOUT=5000";
// Run on each connection, hence IF NOT EXISTS. Ids grow with each insert, which gives copyFirst
// its order of adding.
constexpr auto kSchema = "CREATE TABLE IF NOT EXISTS items ("
                         " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " item_class INTEGER NOT NULL,"
                         " key_class INTEGER NOT NULL,"
                         " label TEXT NOT NULL,"
                         " tag TEXT NOT NULL,"
                         " value BLOB NOT NULL,"
                         " UNIQUE (item_class, key_class, label, tag))";

// Never a null text, so that the NOT NULL columns and the name's uniqueness hold.
QString nonNull(const QString& text) {
    return text.isNull() ? QStringLiteral("") : text;
}

// Hex keeps arbitrary bytes intact in a TEXT column: the bytes 01 AB become "01ab". copyFirst
// turns them back.
QString tagText(const QByteArray& tag) {
    return nonNull(QString::fromLatin1(tag.toHex()));
}

// Only fixed fragments go into the statement; every value is bound.
struct Where {
    QString sql;
    QVariantList values;
};

// Adds each term together with its value, so placeholders and values stay in the same order. A
// query with no fields gives no clause at all and so concerns every row, in a DELETE too.
Where whereOf(const KeyStoreQuery& q) {
    QStringList terms;
    QVariantList values;
    if (q.itemClass) {
        terms << QStringLiteral("item_class = ?");
        values << static_cast<int>(*q.itemClass);
    }
    if (q.keyClass) {
        terms << QStringLiteral("key_class = ?");
        values << static_cast<int>(*q.keyClass);
    }
    if (q.label) {
        terms << QStringLiteral("label = ?");
        values << nonNull(*q.label);
    }
    if (q.applicationTag) {
        terms << QStringLiteral("tag = ?");
        values << tagText(*q.applicationTag);
    }
    return {terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND ")),
            values};
}

bool run(QSqlQuery& query, const QString& sql, const QVariantList& values) {
    if (!query.prepare(sql)) {
        return false;
    }
    for (const QVariant& v : values) {
        query.addBindValue(v);
    }
    return query.exec();
}

bool exec(QSqlDatabase& db, const char* sql) {
    QSqlQuery query(db);
    return query.exec(QString::fromLatin1(sql));
}

// Inside an open transaction.
int insertAll(QSqlDatabase& db, const QList<KeyStoreItem>& items) {
    for (const KeyStoreItem& item : items) {
        if (item.value.isEmpty() || item.value.size() > KeyStore::kMaxValueBytes) {
            return SecurityStatus::kParam;
        }
        const QVariantList name{static_cast<int>(item.itemClass), static_cast<int>(item.keyClass),
                                nonNull(item.label), tagText(item.applicationTag)};
        QSqlQuery taken(db);
        // Asked beforehand so that a taken name gets its own status, not the kIo of a failed
        // insert. It also sees rows inserted earlier in this loop, so a name repeated within the
        // list is caught.
        if (!run(taken,
                 QStringLiteral("SELECT 1 FROM items WHERE item_class = ? AND key_class = ? AND label = ? "
                                "AND tag = ?"),
                 name)) {
            return SecurityStatus::kIo;
        }
        if (taken.next()) {
            return SecurityStatus::kDuplicateItem;
        }
        QSqlQuery insert(db);
        if (!run(insert,
                 QStringLiteral(
                     "INSERT INTO items (item_class, key_class, label, tag, value) VALUES (?, ?, ?, ?, ?)"),
                 name + QVariantList{item.value})) {
            return SecurityStatus::kIo;
        }
    }
    return SecurityStatus::kSuccess;
}

// Inside an open transaction: 0 when something went, -25300 when nothing matched.
int removeAll(QSqlDatabase& db, const QList<KeyStoreQuery>& queries) {
    int removed = 0;
    for (const KeyStoreQuery& q : queries) {
        const Where where = whereOf(q);
        QSqlQuery query(db);
        if (!run(query, QStringLiteral("DELETE FROM items") + where.sql, where.values)) {
            return SecurityStatus::kIo;
        }
        // numRowsAffected answers -1 when the count is unknown. A row that several queries match
        // is deleted, and counted, once.
        removed += std::max(0, query.numRowsAffected());
    }
    return removed > 0 ? SecurityStatus::kSuccess : SecurityStatus::kItemNotFound;
}

} // namespace

SqliteKeyStore::SqliteKeyStore(const QString& path) : path_(path) {}

bool SqliteKeyStore::prepareFile() const {
    // Made here with owner-only rights before SQLite sees it; its journals take the same rights.
    return SqliteConnection::prepareOwnerOnlyFile(path_);
}

// Answers work's status, or kIo when work never ran. Each call makes its own connection because Qt
// ties a connection to the thread that created it, while callers may come from any thread.
int SqliteKeyStore::withDatabase(const std::function<int(QSqlDatabase&)>& work) {
    std::lock_guard lock(mutex_);
    if (!prepareFile()) {
        return SecurityStatus::kIo;
    }
    // Connection names are process-wide in Qt: the address tells stores apart, the counter tells
    // calls apart.
    const QString name =
        QStringLiteral("tavmesh.keystore.%1.%2").arg(reinterpret_cast<quintptr>(this)).arg(connections_++);
    int status = SecurityStatus::kIo;
    {
        // This scope must end before removeDatabase, since Qt wants no QSqlDatabase object left on
        // a connection being removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QString::fromLatin1(kDriver), name);
        db.setDatabaseName(path_);
        db.setConnectOptions(QString::fromLatin1(kConnectOptions));
        if (db.open()) {
            if (exec(db, kSchema)) {
                status = work(db);
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return status;
}

int SqliteKeyStore::add(const QList<KeyStoreItem>& items) {
    return withDatabase([&](QSqlDatabase& db) {
        // IMMEDIATE takes the write lock at once, so no other process can add a name between the
        // check and the insert.
        if (!exec(db, "BEGIN IMMEDIATE")) {
            return SecurityStatus::kIo;
        }
        const int status = insertAll(db, items);
        if (status != SecurityStatus::kSuccess) {
            exec(db, "ROLLBACK");
            return status;
        }
        // If the commit fails, closing the connection rolls back what is still open.
        return exec(db, "COMMIT") ? SecurityStatus::kSuccess : SecurityStatus::kIo;
    });
}

int SqliteKeyStore::copyFirst(const KeyStoreQuery& q, KeyStoreItem* item) {
    return withDatabase([&](QSqlDatabase& db) {
        const Where where = whereOf(q);
        QSqlQuery query(db);
        if (!run(query,
                 QStringLiteral("SELECT item_class, key_class, label, tag, value FROM items") + where.sql +
                     QStringLiteral(" ORDER BY id LIMIT 1"),
                 where.values)) {
            return SecurityStatus::kIo;
        }
        if (!query.next()) {
            return SecurityStatus::kItemNotFound;
        }
        // A null item asks just whether there is a match.
        if (item) {
            item->itemClass = static_cast<KeyStoreItemClass>(query.value(0).toInt());
            item->keyClass = static_cast<KeyStoreKeyClass>(query.value(1).toInt());
            item->label = query.value(2).toString();
            item->applicationTag = QByteArray::fromHex(query.value(3).toString().toLatin1());
            item->value = query.value(4).toByteArray();
        }
        return SecurityStatus::kSuccess;
    });
}

int SqliteKeyStore::remove(const KeyStoreQuery& q) {
    // A single DELETE is atomic on its own in SQLite, so no transaction is opened.
    return withDatabase([&](QSqlDatabase& db) { return removeAll(db, {q}); });
}

KeyStore::ReplaceStatus SqliteKeyStore::replace(const QList<KeyStoreQuery>& old,
                                                const QList<KeyStoreItem>& items) {
    ReplaceStatus result;
    const int status = withDatabase([&](QSqlDatabase& db) {
        if (!exec(db, "BEGIN IMMEDIATE")) {
            return SecurityStatus::kIo;
        }
        result.removal = removeAll(db, old);
        // Having nothing to remove is no obstacle: the items are still added. An empty list of
        // queries ends up here as kItemNotFound too.
        if (result.removal != SecurityStatus::kSuccess && result.removal != SecurityStatus::kItemNotFound) {
            exec(db, "ROLLBACK");
            // The failure already stands in result.removal; success here keeps it from being
            // overwritten below.
            return SecurityStatus::kSuccess;
        }
        // A failed addition undoes the removal too: removal 0 with addition -25299 means the old
        // rows are still there.
        result.addition = insertAll(db, items);
        if (result.addition != SecurityStatus::kSuccess) {
            exec(db, "ROLLBACK");
        } else if (!exec(db, "COMMIT")) {
            result.addition = SecurityStatus::kIo;
        }
        return SecurityStatus::kSuccess;
    });
    if (status != SecurityStatus::kSuccess) {
        // The database could not be used or the transaction never began, so addition keeps its 0
        // for "not run".
        result.removal = status;
    }
    return result;
}

} // namespace tavmesh::platform
