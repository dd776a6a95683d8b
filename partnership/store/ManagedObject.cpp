/*
 * Holds the state of one object in memory: its attribute values, its relationship slots, and the
 * upkeep that makes both ends of a relationship agree. Relationship setters check the whole
 * request first and then use the unchecked helpers. Where there is an inverse, a link is changed
 * from its to-one side by linkOne; where there is none, the target records its holder in
 * referrers_, so that a deletion can find it. Changes end in noteChange, which reports the object
 * to its context once until the next save.
 */
#include "partnership/store/ManagedObject.h"

#include "partnership/store/ObjectContext.h"

#include <algorithm>
#include <unordered_set>

namespace tavmesh {

namespace {

// The type must match exactly, without conversion: a qint64 holding 5 is refused for an Int32
// attribute.
bool fits(AttributeType type, const QVariant& value) {
    switch (type) {
    case AttributeType::Text:
        return value.typeId() == QMetaType::QString;
    case AttributeType::Int32:
        return value.typeId() == QMetaType::Int;
    case AttributeType::Boolean:
        return value.typeId() == QMetaType::Bool;
    case AttributeType::Bytes:
        return value.typeId() == QMetaType::QByteArray;
    }
    return false;
}

// A present text or byte value is never null, so that the store writes "" and an empty blob, not NULL.
QVariant present(const QVariant& value) {
    if (value.typeId() == QMetaType::QString && value.toString().isNull()) {
        return QVariant(QStringLiteral(""));
    }
    if (value.typeId() == QMetaType::QByteArray && value.toByteArray().isNull()) {
        // This array is empty but not null, unlike a default-constructed QByteArray.
        return QVariant(QByteArray("", 0));
    }
    return value;
}

} // namespace

// Both vectors get their size here, and the accessors index them without a bounds check, so the
// entity's field lists must be complete before an object is made.
ManagedObject::ManagedObject(const EntityDescription& entity)
    : entity_(&entity), values_(entity.attributes().size()), slots_(entity.relationships().size()) {}

QString ManagedObject::description() const {
    return QStringLiteral("<%1 %2>").arg(entity_->name()).arg(primaryKey_);
}

bool ManagedObject::setValue(int attribute, const QVariant& value) {
    // An invalid value skips the type check, because any attribute may be absent.
    if (deleted_ || (value.isValid() && !fits(entity_->attributes()[size_t(attribute)].type, value))) {
        return false;
    }
    QVariant stored = value.isValid() ? present(value) : QVariant();
    QVariant& slot = values_[size_t(attribute)];
    // Going from absent to "" is a change. Setting an equal value again succeeds without marking
    // the object, so the next save does not write it for nothing.
    if (slot.isValid() == stored.isValid() && slot == stored) {
        return true;
    }
    slot = std::move(stored);
    noteChange();
    return true;
}

// Absent reads as a null QString, which setText turns back into absent, so copying a text from one
// object to another keeps the difference from "".
QString ManagedObject::text(int attribute) const {
    const QVariant& v = value(attribute);
    return v.isValid() ? v.toString() : QString();
}

// The result of setValue is dropped, here and in the other typed setters: a write to a deleted
// object has no effect and is not reported.
void ManagedObject::setText(int attribute, const QString& text) {
    setValue(attribute, text.isNull() ? QVariant() : QVariant(text));
}

std::optional<qint32> ManagedObject::int32(int attribute) const {
    const QVariant& v = value(attribute);
    return v.isValid() ? std::optional<qint32>(v.toInt()) : std::nullopt;
}

void ManagedObject::setInt32(int attribute, std::optional<qint32> number) {
    setValue(attribute, number ? QVariant(*number) : QVariant());
}

std::optional<bool> ManagedObject::boolean(int attribute) const {
    const QVariant& v = value(attribute);
    return v.isValid() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

void ManagedObject::setBoolean(int attribute, std::optional<bool> flag) {
    setValue(attribute, flag ? QVariant(*flag) : QVariant());
}

std::optional<QByteArray> ManagedObject::bytes(int attribute) const {
    const QVariant& v = value(attribute);
    return v.isValid() ? std::optional<QByteArray>(v.toByteArray()) : std::nullopt;
}

void ManagedObject::setBytes(int attribute, const std::optional<QByteArray>& bytes) {
    setValue(attribute, bytes ? QVariant(*bytes) : QVariant());
}

// A null other asks only whether this object may change at all; setObject relies on that to clear
// a reference, removeObject and setObjects to check the owner.
bool ManagedObject::accepts(int relationship, const ManagedObject* other) const {
    if (context_ == nullptr || deleted_) {
        return false;
    }
    return other == nullptr ||
           (other->context_ == context_ && !other->deleted_ &&
            other->entity_->isKindOf(*entity_->relationships()[size_t(relationship)].target));
}

// Without a context nothing is noted, which lets loading link objects without making them look
// edited. The changed_ flag keeps an object from being listed twice; a successful save resets it.
void ManagedObject::noteChange() {
    if (context_ != nullptr && !changed_ && !deleted_) {
        changed_ = true;
        context_->noteChanged(this);
    }
}

// With keys 3 and 7 in the list, 9 is appended at once, 5 is placed before 7 by binary search, and
// 7 is found to be there already. A newly made object has the largest key and so takes the quick
// path.
bool ManagedObject::insertMember(std::vector<ManagedObject*>& members, ManagedObject* member) {
    if (members.empty() || members.back()->primaryKey_ < member->primaryKey_) {
        members.push_back(member);
        return true;
    }
    auto at = std::lower_bound(members.begin(), members.end(), member,
                               [](const auto* a, const auto* b) { return a->primaryKey_ < b->primaryKey_; });
    if (at != members.end() && *at == member) {
        return false;
    }
    members.insert(at, member);
    return true;
}

bool ManagedObject::eraseMember(std::vector<ManagedObject*>& members, ManagedObject* member) {
    auto at = std::lower_bound(members.begin(), members.end(), member,
                               [](const auto* a, const auto* b) { return a->primaryKey_ < b->primaryKey_; });
    // The search stops at the first key that is not smaller: looking for 5 among 3 and 7 ends at
    // 7, which must stay.
    if (at == members.end() || *at != member) {
        return false;
    }
    members.erase(at);
    return true;
}

void ManagedObject::addReferrer(ManagedObject* source, int relationship) {
    referrers_.emplace_back(source, relationship);
}

void ManagedObject::removeReferrer(ManagedObject* source, int relationship) {
    // Source and relationship must both match, since one source can hold this object through
    // several relationships.
    auto at = std::find(referrers_.begin(), referrers_.end(), std::pair(source, relationship));
    if (at != referrers_.end()) {
        referrers_.erase(at);
    }
}

// Moves a to-one reference and mends the other end. If object 5 moves from owner 1 to owner 2, it
// leaves the list of 1, enters the list of 2, and its own slot names 2. Only object 5 is then
// marked as changed; an owner's to-many list is not an edit of the owner. Callers must have
// checked the target.
void ManagedObject::linkOne(int relationship, ManagedObject* target) {
    ManagedObject* old = slots_[size_t(relationship)].one;
    if (old == target) {
        return;
    }
    const RelationshipDescription& r = entity_->relationships()[size_t(relationship)];
    if (r.inverse >= 0) {
        const size_t inverse = size_t(r.inverse);
        const bool inverseToMany = r.target->relationships()[inverse].toMany;
        if (old != nullptr) {
            if (inverseToMany) {
                eraseMember(old->slots_[inverse].many, this);
            } else {
                old->slots_[inverse].one = nullptr;
                old->noteChange();
            }
        }
        if (target != nullptr) {
            if (inverseToMany) {
                insertMember(target->slots_[inverse].many, this);
            } else {
                // One to one: whatever the target held loses it.
                if (ManagedObject* previous = target->slots_[inverse].one; previous != nullptr) {
                    // The previous holder is of a kind that has this same relationship, so the
                    // same index clears its end. It cannot be this object, as an unchanged target
                    // returned early.
                    previous->slots_[size_t(relationship)].one = nullptr;
                    previous->noteChange();
                }
                target->slots_[inverse].one = this;
                target->noteChange();
            }
        }
    } else {
        if (old != nullptr) {
            old->removeReferrer(this, relationship);
        }
        if (target != nullptr) {
            // The target has no slot for this link, so the referrer entry is its only trace there.
            target->addReferrer(this, relationship);
        }
    }
    slots_[size_t(relationship)].one = target;
    noteChange();
}

bool ManagedObject::setObject(int relationship, ManagedObject* target) {
    if (entity_->relationships()[size_t(relationship)].toMany || !accepts(relationship, target)) {
        return false;
    }
    linkOne(relationship, target);
    return true;
}

bool ManagedObject::addObject(int relationship, ManagedObject* member) {
    const RelationshipDescription& r = entity_->relationships()[size_t(relationship)];
    if (!r.toMany || member == nullptr || !accepts(relationship, member)) {
        return false;
    }
    if (r.inverse >= 0) {
        // The member's own to-one slot is changed, which also takes it out of the list of its
        // former owner. This relies on the inverse of a to-many relationship being to-one.
        member->linkOne(r.inverse, this);
    } else if (insertMember(slots_[size_t(relationship)].many, member)) {
        member->addReferrer(this, relationship);
        noteChange();
    }
    return true;
}

bool ManagedObject::removeObject(int relationship, ManagedObject* member) {
    const RelationshipDescription& r = entity_->relationships()[size_t(relationship)];
    if (!r.toMany || member == nullptr || !accepts(relationship, nullptr)) {
        return false;
    }
    if (r.inverse >= 0) {
        // A member that belongs to another owner is left alone, and the call still returns true.
        if (member->slots_[size_t(r.inverse)].one == this) {
            member->linkOne(r.inverse, nullptr);
        }
    } else if (eraseMember(slots_[size_t(relationship)].many, member)) {
        member->removeReferrer(this, relationship);
        noteChange();
    }
    return true;
}

bool ManagedObject::setObjects(int relationship, const std::vector<ManagedObject*>& members) {
    const RelationshipDescription& r = entity_->relationships()[size_t(relationship)];
    if (!r.toMany || !accepts(relationship, nullptr)) {
        return false;
    }
    // Every member is checked before the first change, so a refused list leaves the relationship
    // as it was.
    for (ManagedObject* m : members) {
        if (m == nullptr || !accepts(relationship, m)) {
            return false;
        }
    }
    const std::unordered_set<ManagedObject*> wanted(members.begin(), members.end());
    // A copy is needed because removeObject erases from the slot's list during the loop.
    const std::vector<ManagedObject*> current = slots_[size_t(relationship)].many;
    for (ManagedObject* m : current) {
        if (!wanted.contains(m)) {
            removeObject(relationship, m);
        }
    }
    // With 3 and 7 held and 9, 7 wanted, 3 is removed, 7 stays untouched and 9 is added. The
    // result is ordered by key, 7 then 9, not by the given list; duplicates add nothing.
    for (ManagedObject* m : members) {
        addObject(relationship, m);
    }
    return true;
}

} // namespace tavmesh
