/*
 * Keeps the content of a store in memory as a graph of linked objects. The constructor loads the
 * rows and links them, fetch filters the loaded objects without asking the store, and save hands
 * the collected work to the store in one write. Between saves, inserted_, changed_ and deleted_
 * gather that work, while objects_ goes on holding deleted objects until a save succeeds. If
 * loading fails, error_ keeps the reason, which fetch and save report when the context is not
 * usable.
 */
#include "partnership/store/ObjectContext.h"

#include "partnership/store/SqliteObjectStore.h"

#include <QHash>
#include <algorithm>
#include <tuple>

namespace tavmesh {

namespace {

// Returns false in every case, so a caller can report and return in one statement; error may be
// null.
bool fail(QString* error, const QString& why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

} // namespace

ObjectContext::ObjectContext(const ObjectModel& model, std::shared_ptr<SqliteObjectStore> store)
    : model_(model), store_(std::move(store)) {
    if (!store_ || !store_->isOpen()) {
        // The context still exists after this, but holds no objects and carries the reason in
        // error_.
        error_ = QStringLiteral("No persistent store is open");
        return;
    }
    load(*store_);
}

ObjectContext::~ObjectContext() {
    auto detach = [](ManagedObject& o) {
        o.slots_.clear();
        o.referrers_.clear();
        // An object kept alive by a caller's shared pointer has no context from here on, so it
        // refuses relationship changes and reports no edits.
        o.context_ = nullptr;
    };
    for (auto& [entity, objects] : objects_) {
        for (auto& o : objects) {
            detach(*o);
        }
    }
    for (auto& o : deleted_) {
        detach(*o);
    }
}

// Works in two passes, because a row can refer to one that is read later: to-one keys are put
// aside until the rows are all known.
void ObjectContext::load(SqliteObjectStore& store) {
    QHash<qint64, ManagedObject*> byKey;
    std::vector<std::tuple<ManagedObject*, int, qint64>> toOne;
    bool duplicate = false;
    QString error;
    const bool read = store.readAll(
        [&](const EntityDescription& entity, qint64 key, std::vector<QVariant>&& values,
            const std::vector<qint64>& keys) {
            auto o = entity.make();
            if (!o) {
                return;
            }
            o->primaryKey_ = key;
            o->values_ = std::move(values);
            for (size_t i = 0; i < keys.size(); ++i) {
                // Key 0 stands for no reference.
                if (keys[i] != 0) {
                    toOne.emplace_back(o.get(), int(i), keys[i]);
                }
            }
            duplicate = duplicate || byKey.contains(key);
            byKey.insert(key, o.get());
            // New keys must lie above those read: after rows 4 and 9, the next key is at least 10.
            nextKey_ = std::max(nextKey_, key + 1);
            objects_[&entity].push_back(std::move(o));
        },
        [&](const EntityDescription& declaredBy, int relationship, qint64 ownerKey, qint64 memberKey) {
            // An unknown key gives null, and the link is skipped. The rows of both ends must
            // therefore have arrived before their link.
            ManagedObject* owner = byKey.value(ownerKey);
            ManagedObject* member = byKey.value(memberKey);
            if (owner == nullptr || member == nullptr || !owner->entity_->isKindOf(declaredBy) ||
                !member->entity_->isKindOf(*declaredBy.relationships()[size_t(relationship)].target)) {
                return;
            }
            // A repeated pair is not inserted again, so the member gets one referrer entry for
            // each link.
            if (ManagedObject::insertMember(owner->slots_[size_t(relationship)].many, member)) {
                member->addReferrer(owner, relationship);
            }
        },
        &error);
    if (read && duplicate) {
        error = QStringLiteral("The store %1 holds two rows with one key").arg(store.path());
    }
    // Half a graph is of no use: the objects are dropped and the context is left with the error.
    // Returning here also matters because toOne and byKey now hold dangling pointers.
    if (!read || duplicate) {
        error_ = error;
        objects_.clear();
        return;
    }
    // A reference to a row that is gone, or of the wrong entity, reads as none.
    for (const auto& [source, relationship, key] : toOne) {
        ManagedObject* target = byKey.value(key);
        if (target != nullptr &&
            target->entity_->isKindOf(*source->entity_->relationships()[size_t(relationship)].target)) {
            // This also fills the inverse end, whose lists come out ordered by key whatever the
            // order of the rows.
            source->linkOne(relationship, target);
        }
    }
    for (auto& [entity, objects] : objects_) {
        for (auto& o : objects) {
            // Set last, so that the linking above does not mark the loaded objects as changed.
            o->context_ = this;
        }
    }
}

std::shared_ptr<ManagedObject> ObjectContext::insertNewObject(const QString& entityName) {
    const EntityDescription* entity = model_.entity(entityName);
    if (entity == nullptr || entity->isAbstract()) {
        return nullptr;
    }
    auto o = entity->make();
    if (!o) {
        return nullptr;
    }
    // The key is given now and not at save time, since member lists are sorted by it as soon as
    // the object is linked.
    o->primaryKey_ = nextKey_++;
    o->inserted_ = true;
    o->context_ = this;
    objects_[entity].push_back(o);
    inserted_.push_back(o);
    return o;
}

// The flag is set before any link is cut, so objects that cascade to each other are queued only
// once and noteChange ignores them. An object that was never saved stays out of deleted_, as the
// store has no row to remove.
void ObjectContext::markDeleted(ManagedObject& object, std::vector<ManagedObject*>& toUnlink) {
    object.deleted_ = true;
    if (!object.inserted_) {
        deleted_.push_back(object.shared_from_this());
    }
    needsCompaction_ = true;
    toUnlink.push_back(&object);
}

void ObjectContext::deleteObject(ManagedObject& object) {
    if (object.context_ != this || object.deleted_) {
        return;
    }
    std::vector<ManagedObject*> work;
    markDeleted(object, work);
    // A work list replaces recursion, so long cascades do not deepen the stack. If object 1
    // cascades to 2 and 3, the list goes from 1 to 2, 3; then 3 is unlinked, then 2.
    while (!work.empty()) {
        ManagedObject* next = work.back();
        work.pop_back();
        unlink(*next, work);
    }
}

void ObjectContext::unlink(ManagedObject& x, std::vector<ManagedObject*>& alsoDeleted) {
    const auto& relationships = x.entity_->relationships();
    for (size_t i = 0; i < relationships.size(); ++i) {
        const RelationshipDescription& r = relationships[i];
        auto& slot = x.slots_[i];
        if (!r.toMany) {
            // Emptying the slot while reading it leaves the deleted object without a pointer to
            // its target.
            ManagedObject* target = std::exchange(slot.one, nullptr);
            if (target == nullptr) {
                continue;
            }
            if (r.inverse < 0) {
                target->removeReferrer(&x, int(i));
            } else if (r.target->relationships()[size_t(r.inverse)].toMany) {
                ManagedObject::eraseMember(target->slots_[size_t(r.inverse)].many, &x);
            } else {
                target->slots_[size_t(r.inverse)].one = nullptr;
                target->noteChange();
            }
            continue;
        }
        const std::vector<ManagedObject*> members = std::exchange(slot.many, {});
        for (ManagedObject* m : members) {
            if (r.inverse >= 0) {
                // Written directly, because linkOne would look for the member in the list that has
                // just been taken away.
                m->slots_[size_t(r.inverse)].one = nullptr;
            } else {
                m->removeReferrer(&x, int(i));
            }
            if (r.deleteRule == DeleteRule::Cascade && !m->deleted_) {
                markDeleted(*m, alsoDeleted);
            } else {
                // A member that is already deleted also comes here, where noteChange does nothing.
                m->noteChange();
            }
        }
    }
    // References from relationships without inverse.
    const auto referrers = std::exchange(x.referrers_, {});
    for (const auto& [source, relationship] : referrers) {
        const RelationshipDescription& r = source->entity_->relationships()[size_t(relationship)];
        auto& slot = source->slots_[size_t(relationship)];
        if (r.toMany) {
            ManagedObject::eraseMember(slot.many, &x);
        } else {
            slot.one = nullptr;
        }
        // The holder is deleted along with its target if the relationship says so; otherwise it
        // lives on without the reference and is saved as changed.
        if (r.goesWithTarget && !source->deleted_) {
            markDeleted(*source, alsoDeleted);
        } else {
            source->noteChange();
        }
    }
}

// Nullopt means an error, an empty list that nothing matched. Objects not saved yet are found,
// deleted ones are not.
std::optional<QList<std::shared_ptr<ManagedObject>>>
ObjectContext::fetch(const QString& entityName, const Predicate& predicate, QString* error) const {
    if (!isUsable()) {
        fail(error, error_);
        return std::nullopt;
    }
    const EntityDescription* entity = model_.entity(entityName);
    if (entity == nullptr) {
        fail(error, QStringLiteral("No entity named %1").arg(entityName));
        return std::nullopt;
    }
    QList<std::shared_ptr<ManagedObject>> found;
    // Results are grouped by concrete entity, so a fetch of a parent entity is not in key order
    // overall. An empty predicate accepts everything.
    for (const EntityDescription* kind : model_.concreteKindsOf(*entity)) {
        auto it = objects_.find(kind);
        if (it == objects_.end()) {
            continue;
        }
        for (const auto& o : it->second) {
            if (!o->deleted_ && (!predicate || predicate(*o))) {
                found.append(o);
            }
        }
    }
    return found;
}

void ObjectContext::noteChanged(ManagedObject* object) {
    // The raw pointer stays valid because objects_ keeps the object until compact, which runs
    // after this list is cleared.
    changed_.push_back(object);
}

bool ObjectContext::hasChanges() const {
    // An object made and deleted again still counts until the next save, although that save writes
    // nothing for it.
    return !inserted_.empty() || !changed_.empty() || !deleted_.empty();
}

bool ObjectContext::save(QString* error) {
    if (!isUsable()) {
        return fail(error, error_);
    }
    // Each object ends up in one list at most: a new object that was edited is only inserted, an
    // edited one that was deleted is only deleted, and a new one that was deleted is left out.
    ChangeSet changes;
    for (const auto& o : inserted_) {
        if (!o->deleted_) {
            changes.inserted.push_back(o.get());
        }
    }
    for (const ManagedObject* o : changed_) {
        if (!o->inserted_ && !o->deleted_) {
            changes.updated.push_back(o);
        }
    }
    for (const auto& o : deleted_) {
        changes.deleted.push_back(o.get());
    }
    // If the write fails, the lists and flags stay as they are, so a later save tries the same
    // changes again.
    if (!changes.isEmpty() && !store_->write(changes, error)) {
        return false;
    }
    for (const auto& o : inserted_) {
        o->inserted_ = false;
    }
    for (ManagedObject* o : changed_) {
        o->changed_ = false;
    }
    for (const auto& o : deleted_) {
        o->context_ = nullptr;
    }
    inserted_.clear();
    // Must come before compact, which may free objects that these raw pointers name.
    changed_.clear();
    deleted_.clear();
    compact();
    return true;
}

void ObjectContext::compact() {
    if (!needsCompaction_) {
        return;
    }
    for (auto& [entity, objects] : objects_) {
        std::erase_if(objects, [](const std::shared_ptr<ManagedObject>& o) {
            if (o->deleted_) {
                // Needed for objects deleted before their first save: they are not in deleted_, so
                // save has not detached them.
                o->context_ = nullptr;
                o->changed_ = false;
                return true;
            }
            return false;
        });
    }
    needsCompaction_ = false;
}

} // namespace tavmesh
