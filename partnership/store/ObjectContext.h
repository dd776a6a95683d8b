#pragma once

#include "partnership/store/ManagedObject.h"
#include "partnership/store/ObjectModel.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavmesh {

class SqliteObjectStore;

// The objects of one store, all in memory: every row is read once when the context is made, so there
// is one object per row, and fetches see unsaved insertions, changes and deletions. save() writes
// every pending change in one transaction or none; after a failure everything stays pending.
// Deleting an object clears at once every reference to it (or deletes the referring objects where
// the model says so). Used from one thread.
class ObjectContext {
public:
    using Predicate = std::function<bool(const ManagedObject&)>;

    // Reads every object of the store; a store that is not open, or cannot be read, gives a context
    // whose fetches and saves fail with that reason (objects can still be made in it).
    ObjectContext(const ObjectModel& model, std::shared_ptr<SqliteObjectStore> store);
    ~ObjectContext();
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;

    const ObjectModel& model() const { return model_; }
    bool isUsable() const { return error_.isNull(); }

    // Null for an unknown or abstract entity.
    std::shared_ptr<ManagedObject> insertNewObject(const QString& entityName);
    template <class T> std::shared_ptr<T> insert() {
        return std::static_pointer_cast<T>(insertNewObject(QString::fromLatin1(T::kEntityName)));
    }

    // Never refused; deleting a deleted object does nothing.
    void deleteObject(ManagedObject& object);

    // The live objects of the entity and of every entity derived from it, each entity's in key order;
    // nothing, with the reason, when the store could not be read.
    std::optional<QList<std::shared_ptr<ManagedObject>>>
    fetch(const QString& entityName, const Predicate& predicate = {}, QString* error = nullptr) const;
    template <class T>
    std::optional<QList<std::shared_ptr<T>>> fetch(const std::function<bool(const T&)>& predicate = {},
                                                   QString* error = nullptr) const {
        auto found = fetch(
            QString::fromLatin1(T::kEntityName),
            predicate ? Predicate([&](const ManagedObject& o) { return predicate(static_cast<const T&>(o)); })
                      : Predicate(),
            error);
        if (!found) {
            return std::nullopt;
        }
        QList<std::shared_ptr<T>> typed;
        typed.reserve(found->size());
        for (const auto& o : *found) {
            typed.append(std::static_pointer_cast<T>(o));
        }
        return typed;
    }

    bool hasChanges() const;
    bool save(QString* error);

private:
    friend class ManagedObject;

    using Objects = std::vector<std::shared_ptr<ManagedObject>>;

    void noteChanged(ManagedObject* object);
    void load(SqliteObjectStore& store);
    // Unlinks one object being deleted; what must go with it is pushed onto the list.
    void unlink(ManagedObject& object, std::vector<ManagedObject*>& alsoDeleted);
    void markDeleted(ManagedObject& object, std::vector<ManagedObject*>& toUnlink);
    void compact();

    const ObjectModel& model_;
    std::shared_ptr<SqliteObjectStore> store_;
    QString error_;
    std::unordered_map<const EntityDescription*, Objects> objects_;
    qint64 nextKey_ = 1;
    Objects inserted_;
    std::vector<ManagedObject*> changed_;
    Objects deleted_;
    bool needsCompaction_ = false;
};

} // namespace tavmesh
