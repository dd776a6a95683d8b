/*
 * Keeps the objects of a model in an SQLite file, through Qt's SQL module. open() must succeed
 * before readAll() or write(): it prepares the file, connects, and either accepts the schema
 * version found or creates the tables. readAll() turns rows into values and keys for its
 * callbacks, while write() sends deletions, insertions and updates through one Writer inside a
 * transaction. The helpers at the top fix table names, column names and column order, which
 * creating, reading and writing share, so a change there also affects files that already exist.
 */
#include "partnership/store/SqliteObjectStore.h"

#include "partnership/store/ManagedObject.h"
#include "platform/OwnerOnlyFile.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <limits>

namespace tavmesh {

namespace {

constexpr auto kDriver = "QSQLITE";
constexpr auto kKeyColumn = "pk";
constexpr auto kOwnerColumn = "owner_pk";
constexpr auto kMemberColumn = "member_pk";
constexpr auto kKeySuffix = "_pk";

// Every name in a statement comes from the compiled model, never from outside.
QString quoted(const QString& name) {
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QString keyColumn(const RelationshipDescription& r) {
    return r.name + QLatin1String(kKeySuffix);
}

// The columns of an entity's table after its key: attributes, then to-one relationships.
QStringList columnsOf(const EntityDescription& entity) {
    // Columns and bound values are matched by position, so rowValues() and the column counting in
    // readAll() must follow this order.
    QStringList columns;
    for (const AttributeDescription& a : entity.attributes()) {
        columns << quoted(a.name);
    }
    for (const RelationshipDescription& r : entity.relationships()) {
        if (!r.toMany) {
            columns << quoted(keyColumn(r));
        }
    }
    return columns;
}

const char* sqlType(AttributeType type) {
    switch (type) {
    case AttributeType::Text:
        return "TEXT";
    case AttributeType::Int32:
    case AttributeType::Boolean:
        return "INTEGER";
    case AttributeType::Bytes:
        return "BLOB";
    }
    return "BLOB";
}

// The relationship is an index into the declaring entity's list. It holds for derived entities as
// well, because flattening puts inherited fields first, in the same places.
struct JoinTable {
    QString name;
    const EntityDescription* declaredBy;
    int relationship;
};

// A to-many relationship with an inverse needs no table, since the to-one side keeps the key in
// its own column. The test reads the inverse index, so the model must be finished.
bool isJoined(const RelationshipDescription& r) {
    return r.toMany && r.inverse < 0;
}

// One table per to-many relationship without inverse, named after the entity that declares it.
std::vector<JoinTable> joinTablesOf(const ObjectModel& model) {
    std::vector<JoinTable> tables;
    for (const EntityDescription& e : model.entities()) {
        for (size_t i = 0; i < e.relationships().size(); ++i) {
            const RelationshipDescription& r = e.relationships()[i];
            // Derived entities carry copies of inherited relationships; comparing declaredBy keeps
            // those from getting a second table. Abstract entities are not skipped, because their
            // concrete children store links in the table named after them.
            if (isJoined(r) && r.declaredBy == &e) {
                tables.push_back({quoted(e.name() + QLatin1Char('_') + r.name), &e, int(i)});
            }
        }
    }
    return tables;
}

// Must build the same name as joinTablesOf(). Owners of every derived kind share the declaring
// entity's table, so their keys must not coincide.
QString joinTableName(const RelationshipDescription& r) {
    return quoted(r.declaredBy->name() + QLatin1Char('_') + r.name);
}

// Called for columns that are not NULL, so the result must read as present: a null string or byte
// array becomes an empty one. Integers beyond 32 bits are clamped, so 3000000000 becomes
// 2147483647, and a Boolean is true for every number but 0.
QVariant fromColumn(AttributeType type, const QVariant& column) {
    switch (type) {
    case AttributeType::Text: {
        const QString text = column.toString();
        return QVariant(text.isNull() ? QStringLiteral("") : text);
    }
    case AttributeType::Int32: {
        const qint64 n = column.toLongLong();
        return QVariant(qint32(
            std::clamp<qint64>(n, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max())));
    }
    case AttributeType::Boolean:
        return QVariant(column.toLongLong() != 0);
    case AttributeType::Bytes: {
        const QByteArray bytes = column.toByteArray();
        return QVariant(bytes.isNull() ? QByteArray("", 0) : bytes);
    }
    }
    return {};
}

QString errorOf(const QSqlQuery& query) {
    return query.lastError().text();
}

bool fail(QString* error, const QString& why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

bool execute(QSqlDatabase& db, const QString& sql, QString* error) {
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        return fail(error, errorOf(query));
    }
    return true;
}

} // namespace

// Runs the statements of one save, each prepared once.
class SqliteObjectStore::Writer {
public:
    explicit Writer(QSqlDatabase db) : db_(std::move(db)) {}

    bool run(const QString& sql, const QVariantList& values, QString* error) {
        // The SQL text is the cache key. It depends on the entity or relationship and not on the
        // row, so a thousand changed objects of one entity prepare their update once.
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            QSqlQuery query(db_);
            if (!query.prepare(sql)) {
                return fail(error, errorOf(query));
            }
            it = prepared_.insert(sql, std::move(query));
        }
        for (qsizetype i = 0; i < values.size(); ++i) {
            it->bindValue(int(i), values[i]);
        }
        if (!it->exec()) {
            return fail(error, errorOf(*it));
        }
        return true;
    }

    bool insertRow(const ManagedObject& o, QString* error) {
        const EntityDescription& e = o.entity();
        QStringList marks(columnsOf(e).size() + 1, QStringLiteral("?"));
        const QString sql = QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (%4)")
                                .arg(quoted(e.name()), QLatin1String(kKeyColumn), columnsOf(e).join(u", "),
                                     marks.join(u", "));
        return run(sql, QVariantList{o.primaryKey()} + rowValues(o), error) && insertLinks(o, error);
    }

    bool updateRow(const ManagedObject& o, QString* error) {
        const EntityDescription& e = o.entity();
        // The separator and the text after %2 together give every column its mark: columns "a" and
        // "b" become SET "a" = ?, "b" = ?. The key is bound last, for the WHERE clause.
        const QString sql =
            QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3 = ?")
                .arg(quoted(e.name()), columnsOf(e).join(u" = ?, "), QLatin1String(kKeyColumn));
        // The links are replaced as a whole. The old rows go first, since inserting a member that
        // is still there would break the table's primary key.
        return run(sql, rowValues(o) + QVariantList{o.primaryKey()}, error) && deleteLinks(o, error) &&
               insertLinks(o, error);
    }

    bool deleteRow(const ManagedObject& o, QString* error) {
        const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                                .arg(quoted(o.entity().name()), QLatin1String(kKeyColumn));
        // Removes the links this object owns; those in which it is the member are stored under
        // their owners.
        return run(sql, {o.primaryKey()}, error) && deleteLinks(o, error);
    }

private:
    // Gives the values in the order of columnsOf(). A missing target becomes an invalid QVariant,
    // which is bound as NULL. Targets must have their keys by now, but their rows need not exist
    // yet: the tables declare no foreign keys, so objects of one save can be written in any order.
    static QVariantList rowValues(const ManagedObject& o) {
        const EntityDescription& e = o.entity();
        QVariantList values;
        for (size_t i = 0; i < e.attributes().size(); ++i) {
            values << o.value(int(i));
        }
        for (size_t i = 0; i < e.relationships().size(); ++i) {
            if (!e.relationships()[i].toMany) {
                const ManagedObject* target = o.object(int(i));
                values << (target != nullptr ? QVariant(target->primaryKey()) : QVariant());
            }
        }
        return values;
    }

    bool insertLinks(const ManagedObject& o, QString* error) {
        const auto& relationships = o.entity().relationships();
        for (size_t i = 0; i < relationships.size(); ++i) {
            if (!isJoined(relationships[i])) {
                continue;
            }
            const QString sql = QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (?, ?)")
                                    .arg(joinTableName(relationships[i]), QLatin1String(kOwnerColumn),
                                         QLatin1String(kMemberColumn));
            for (const ManagedObject* member : o.objects(int(i))) {
                if (!run(sql, {o.primaryKey(), member->primaryKey()}, error)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool deleteLinks(const ManagedObject& o, QString* error) {
        for (const RelationshipDescription& r : o.entity().relationships()) {
            if (isJoined(r) && !run(QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                                        .arg(joinTableName(r), QLatin1String(kOwnerColumn)),
                                    {o.primaryKey()}, error)) {
                return false;
            }
        }
        return true;
    }

    QSqlDatabase db_;
    QHash<QString, QSqlQuery> prepared_;
};

// The address of this object is part of the connection name, so that stores alive at the same time
// do not share a connection in Qt's global registry.
SqliteObjectStore::SqliteObjectStore(const ObjectModel& model, QString path, Options options)
    : model_(model), path_(std::move(path)), options_(options),
      connectionName_(QStringLiteral("tavmesh.objectstore.%1").arg(reinterpret_cast<quintptr>(this))) {}

SqliteObjectStore::~SqliteObjectStore() {
    if (QSqlDatabase::contains(connectionName_)) {
        // The handle is a temporary that is gone at the end of the statement; Qt wants no handle
        // or query left on a connection when it is removed.
        QSqlDatabase::database(connectionName_, false).close();
        QSqlDatabase::removeDatabase(connectionName_);
    }
}

bool SqliteObjectStore::open(QString* error) {
    if (open_) {
        return true;
    }
    if (!model_.isFinished()) {
        return fail(error, QStringLiteral("The object model is not complete"));
    }
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
        return fail(error, QStringLiteral("Cannot make the folder of %1").arg(path_));
    }
    // Made, or kept, owner-only before SQLite sees it: SQLite gives its journals the mode of the
    // database file. The folder is left as it is: it may be the user's documents folder.
    if (const platform::OwnerOnlyFile file =
            platform::OwnerOnlyFile::open(path_, platform::OwnerOnlyFile::Mode::OpenOrCreate);
        !file.isOpen()) {
        return fail(error, file.error());
    }
    {
        // An open() that failed earlier leaves its connection registered, so it is taken up again
        // here instead of being added twice under one name.
        QSqlDatabase db = QSqlDatabase::contains(connectionName_)
                              ? QSqlDatabase::database(connectionName_, false)
                              : QSqlDatabase::addDatabase(QString::fromLatin1(kDriver), connectionName_);
        db.setDatabaseName(path_);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options_.busyTimeoutMs));
        if (!db.open()) {
            return fail(error, db.lastError().text());
        }
    }
    bool isNew = false;
    if (!checkSchema(&isNew, error) || (isNew && !createSchema(error))) {
        QSqlDatabase::database(connectionName_, false).close();
        return false;
    }
    open_ = true;
    return true;
}

bool SqliteObjectStore::checkSchema(bool* isNew, QString* error) {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        return fail(error, errorOf(query));
    }
    const qint64 version = query.value(0).toLongLong();
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !query.next()) {
        return fail(error, errorOf(query));
    }
    // SQLite gives a fresh file version 0 and an empty sqlite_master, and a new store must show
    // both. A file with version 0 that already holds three tables is not new, and is refused when
    // the model's version is, say, 4.
    const qint64 tables = query.value(0).toLongLong();
    *isNew = version == 0 && tables == 0;
    if (*isNew || version == model_.version()) {
        return true;
    }
    return fail(error, QStringLiteral("The store %1 was made for schema version %2, not %3")
                           .arg(path_)
                           .arg(version)
                           .arg(model_.version()));
}

bool SqliteObjectStore::createSchema(QString* error) {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QStringList statements;
    for (const EntityDescription& e : model_.entities()) {
        if (e.isAbstract()) {
            continue;
        }
        QStringList columns{QStringLiteral("%1 INTEGER PRIMARY KEY").arg(QLatin1String(kKeyColumn))};
        for (const AttributeDescription& a : e.attributes()) {
            columns << quoted(a.name) + QLatin1Char(' ') + QLatin1String(sqlType(a.type));
        }
        for (const RelationshipDescription& r : e.relationships()) {
            if (!r.toMany) {
                columns << quoted(keyColumn(r)) + QStringLiteral(" INTEGER");
            }
        }
        statements << QStringLiteral("CREATE TABLE %1 (%2)").arg(quoted(e.name()), columns.join(u", "));
    }
    for (const JoinTable& t : joinTablesOf(model_)) {
        statements << QStringLiteral("CREATE TABLE %1 (%2 INTEGER NOT NULL, %3 INTEGER NOT NULL, "
                                     "PRIMARY KEY (%2, %3))")
                          .arg(t.name, QLatin1String(kOwnerColumn), QLatin1String(kMemberColumn));
    }
    // The version is set inside the transaction, so tables and version appear together. After a
    // rollback the file still counts as new, and the next open() starts over.
    statements << QStringLiteral("PRAGMA user_version = %1").arg(model_.version());
    if (!execute(db, QStringLiteral("BEGIN IMMEDIATE"), error)) {
        return false;
    }
    for (const QString& sql : statements) {
        if (!execute(db, sql, error)) {
            execute(db, QStringLiteral("ROLLBACK"), nullptr);
            return false;
        }
    }
    if (!execute(db, QStringLiteral("COMMIT"), error)) {
        execute(db, QStringLiteral("ROLLBACK"), nullptr);
        return false;
    }
    return true;
}

bool SqliteObjectStore::readAll(const RowHandler& onRow, const LinkHandler& onLink, QString* error) {
    if (!open_) {
        return fail(error, QStringLiteral("The store %1 is not open").arg(path_));
    }
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    std::vector<qint64> keys;
    for (const EntityDescription& e : model_.entities()) {
        if (e.isAbstract()) {
            continue;
        }
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT %1, %2 FROM %3 ORDER BY %1")
                            .arg(QLatin1String(kKeyColumn), columnsOf(e).join(u", "), quoted(e.name())))) {
            return fail(error, errorOf(query));
        }
        const auto& attributes = e.attributes();
        const auto& relationships = e.relationships();
        while (query.next()) {
            // A NULL column leaves its value invalid, which keeps an absent text apart from an
            // empty one.
            std::vector<QVariant> values(attributes.size());
            int column = 1;
            for (size_t i = 0; i < attributes.size(); ++i, ++column) {
                if (!query.isNull(column)) {
                    values[i] = fromColumn(attributes[i].type, query.value(column));
                }
            }
            // Every slot starts at 0, and to-many slots keep it because they have no column. With
            // two attributes and the relationships to-one, to-many, to-one, column 3 fills keys[0]
            // and column 4 fills keys[2]. NULL also reads as 0, so 0 cannot serve as a real key.
            keys.assign(relationships.size(), 0);
            for (size_t i = 0; i < relationships.size(); ++i) {
                if (!relationships[i].toMany) {
                    keys[i] = query.value(column++).toLongLong();
                }
            }
            // The keys vector is reused for the next row, so a handler that needs it later must
            // copy it.
            onRow(e, query.value(0).toLongLong(), std::move(values), keys);
        }
        // next() returns false at the end and on failure alike; the error tells them apart.
        if (query.lastError().isValid()) {
            return fail(error, errorOf(query));
        }
    }
    for (const JoinTable& t : joinTablesOf(model_)) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT %1, %2 FROM %3 ORDER BY %1, %2")
                            .arg(QLatin1String(kOwnerColumn), QLatin1String(kMemberColumn), t.name))) {
            return fail(error, errorOf(query));
        }
        while (query.next()) {
            onLink(*t.declaredBy, t.relationship, query.value(0).toLongLong(), query.value(1).toLongLong());
        }
    }
    return true;
}

bool SqliteObjectStore::write(const ChangeSet& changes, QString* error) {
    if (!open_) {
        return fail(error, QStringLiteral("The store %1 is not open").arg(path_));
    }
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    // IMMEDIATE takes the write lock at the start, so a wait for another connection's lock happens
    // here, before any row has been changed.
    if (!execute(db, QStringLiteral("BEGIN IMMEDIATE"), error)) {
        return false;
    }
    bool ok = true;
    {
        // The block destroys the writer, and with it the prepared statements, before the
        // transaction ends; SQLite refuses to commit while a writing statement is still active.
        Writer writer(db);
        for (const ManagedObject* o : changes.deleted) {
            // After the first failure the remaining calls are skipped, so error keeps the first
            // reason.
            ok = ok && writer.deleteRow(*o, error);
        }
        for (const ManagedObject* o : changes.inserted) {
            ok = ok && writer.insertRow(*o, error);
        }
        for (const ManagedObject* o : changes.updated) {
            ok = ok && writer.updateRow(*o, error);
        }
    }
    if (ok && execute(db, QStringLiteral("COMMIT"), error)) {
        return true;
    }
    // Passes no error pointer, so that a failing rollback cannot overwrite the reason the save
    // failed.
    execute(db, QStringLiteral("ROLLBACK"), nullptr);
    return false;
}

} // namespace tavmesh
