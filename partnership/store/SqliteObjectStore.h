#pragma once

#include "partnership/store/ObjectModel.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

namespace tavmesh {

class ManagedObject;

// What one save writes: the objects to add, to rewrite and to remove.
struct ChangeSet {
    std::vector<const ManagedObject*> inserted;
    std::vector<const ManagedObject*> updated;
    std::vector<const ManagedObject*> deleted;
    bool isEmpty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
};

// The SQLite file behind an object context: one table per entity that can have objects (a column per
// attribute and per to-one relationship, holding the target's key), one join table per to-many
// relationship without inverse, and the model's version in the file's user_version. One connection,
// used from the thread that opened it. Every value is bound as a parameter.
class SqliteObjectStore {
public:
    struct Options {
        // How long a write waits for another connection's lock before it fails.
        int busyTimeoutMs = 5000;
    };

    // One row: its key, one value per attribute (invalid: absent) and one key per relationship
    // (0: none, and always 0 for a to-many one).
    using RowHandler = std::function<void(const EntityDescription& entity, qint64 key,
                                          std::vector<QVariant>&& values, const std::vector<qint64>& keys)>;
    // One member of a to-many relationship without inverse, declared by the entity given.
    using LinkHandler = std::function<void(const EntityDescription& declaredBy, int relationship,
                                           qint64 owner, qint64 member)>;

    SqliteObjectStore(const ObjectModel& model, QString path, Options options);
    ~SqliteObjectStore();
    SqliteObjectStore(const SqliteObjectStore&) = delete;
    SqliteObjectStore& operator=(const SqliteObjectStore&) = delete;

    // Opens the file, giving a new one the model's tables; false, with the reason, when it cannot be
    // opened or holds another schema version.
    bool open(QString* error);
    bool isOpen() const { return open_; }
    const QString& path() const { return path_; }
    const ObjectModel& model() const { return model_; }

    // Every row of every table, each table in key order, then every link.
    bool readAll(const RowHandler& onRow, const LinkHandler& onLink, QString* error);
    // All or nothing, in one transaction.
    bool write(const ChangeSet& changes, QString* error);

private:
    class Writer;

    bool createSchema(QString* error);
    bool checkSchema(bool* isNew, QString* error);

    const ObjectModel& model_;
    const QString path_;
    const Options options_;
    const QString connectionName_;
    bool open_ = false;
};

} // namespace tavmesh
