#pragma once

#include "partnership/store/EntityDescription.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavmesh {

class ObjectContext;

// One object of an entity, living in one ObjectContext, which owns it and gives it a key. Attributes
// may be absent: an invalid value, distinct from "" and 0. Relationships keep their inverse up to
// date; a to-many relationship is never absent, it holds the objects in the order they were made.
// The typed entity classes derive from it and name its fields.
class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    explicit ManagedObject(const EntityDescription& entity);
    virtual ~ManagedObject() = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    const EntityDescription& entity() const { return *entity_; }
    // Null once the context is gone or the object's deletion was saved.
    ObjectContext* managedObjectContext() const { return context_; }
    // Unique in the store; objects made later have larger keys.
    qint64 primaryKey() const { return primaryKey_; }
    // Made and not saved yet.
    bool isInserted() const { return inserted_; }
    bool isDeleted() const { return deleted_; }
    // For log lines: the entity and the key.
    virtual QString description() const;

    const QVariant& value(int attribute) const { return values_[size_t(attribute)]; }
    // An invalid value makes the attribute absent; a value of another type than the attribute's is
    // refused (false).
    bool setValue(int attribute, const QVariant& value);

    ManagedObject* object(int relationship) const { return slots_[size_t(relationship)].one; }
    const std::vector<ManagedObject*>& objects(int relationship) const {
        return slots_[size_t(relationship)].many;
    }
    // Each refuses (false) an object of the wrong entity, of another context, or a deleted one, and
    // every change on a deleted object.
    bool setObject(int relationship, ManagedObject* target);
    bool addObject(int relationship, ManagedObject* member);
    bool removeObject(int relationship, ManagedObject* member);
    bool setObjects(int relationship, const std::vector<ManagedObject*>& members);

protected:
    QString text(int attribute) const;
    // A null text makes the attribute absent.
    void setText(int attribute, const QString& text);
    std::optional<qint32> int32(int attribute) const;
    void setInt32(int attribute, std::optional<qint32> number);
    std::optional<bool> boolean(int attribute) const;
    void setBoolean(int attribute, std::optional<bool> flag);
    std::optional<QByteArray> bytes(int attribute) const;
    void setBytes(int attribute, const std::optional<QByteArray>& bytes);

    template <class T> std::shared_ptr<T> one(int relationship) const {
        ManagedObject* o = object(relationship);
        return o != nullptr ? std::static_pointer_cast<T>(o->shared_from_this()) : nullptr;
    }
    template <class T> QList<std::shared_ptr<T>> many(int relationship) const {
        QList<std::shared_ptr<T>> list;
        const auto& members = objects(relationship);
        list.reserve(qsizetype(members.size()));
        for (ManagedObject* o : members) {
            list.append(std::static_pointer_cast<T>(o->shared_from_this()));
        }
        return list;
    }
    template <class T> void setMany(int relationship, const QList<std::shared_ptr<T>>& members) {
        std::vector<ManagedObject*> raw;
        raw.reserve(size_t(members.size()));
        for (const auto& m : members) {
            raw.push_back(m.get());
        }
        setObjects(relationship, raw);
    }

private:
    friend class ObjectContext;

    struct Slot {
        ManagedObject* one = nullptr;
        std::vector<ManagedObject*> many; // ordered by key
    };

    bool accepts(int relationship, const ManagedObject* other) const;
    void noteChange();
    // The raw steps of relationship upkeep, without checks.
    void linkOne(int relationship, ManagedObject* target);
    // Keeps the order by key; false when the member is there already.
    static bool insertMember(std::vector<ManagedObject*>& members, ManagedObject* member);
    static bool eraseMember(std::vector<ManagedObject*>& members, ManagedObject* member);
    void addReferrer(ManagedObject* source, int relationship);
    void removeReferrer(ManagedObject* source, int relationship);

    const EntityDescription* entity_;
    ObjectContext* context_ = nullptr;
    qint64 primaryKey_ = 0;
    bool inserted_ = false;
    bool deleted_ = false;
    bool changed_ = false;
    std::vector<QVariant> values_;
    std::vector<Slot> slots_;
    // The objects whose relationships without inverse hold this one.
    std::vector<std::pair<ManagedObject*, int>> referrers_;
};

} // namespace tavmesh
