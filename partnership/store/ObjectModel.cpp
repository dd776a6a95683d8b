/*
 * Collects entity declarations and turns them into a linked model in two passes. The add methods
 * only store what they are given, each field with the index it claims. finish() then flattens the
 * entities, copying a parent's fields ahead of the entity's own, and afterwards resolves
 * relationship names into target pointers and inverse indexes. The first misfit stops finish()
 * with a reason, and the model counts as finished only when both passes succeed.
 */
#include "partnership/store/ObjectModel.h"

#include <algorithm>

namespace tavmesh {

namespace {

bool fail(QString* error, const QString& why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

// Appends the declared fields after the inherited ones; each must land at its declared index.
template <class Field>
bool appendOwn(std::vector<Field>& all, std::vector<std::pair<int, Field>> own, const QString& entity,
               QString* error) {
    // Sorting lets fields be declared in any order, while the check below refuses gaps and
    // duplicates. With three inherited fields, own indexes 4 and 3 pass; 3 and 5 fail because 5
    // would land at 4, and a second 3 fails the same way.
    std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, field] : own) {
        if (index != int(all.size())) {
            return fail(error, QStringLiteral("%1.%2 declared at %3, lands at %4")
                                   .arg(entity, field.name)
                                   .arg(index)
                                   .arg(all.size()));
        }
        all.push_back(std::move(field));
    }
    return true;
}

} // namespace

EntityDescription& ObjectModel::addEntity(const QString& name, const QString& parentName,
                                          EntityDescription::Factory factory) {
    // A deque keeps its elements in place when it grows at the end, so the pointers in byName_ and
    // the references handed to callers stay valid as more entities are added.
    entities_.emplace_back(name, parentName, std::move(factory));
    byName_.insert(name, &entities_.back());
    return entities_.back();
}

void ObjectModel::addAttribute(EntityDescription& entity, int index, const QString& name,
                               AttributeType type) {
    entity.ownAttributes_.emplace_back(index, AttributeDescription{name, type});
}

void ObjectModel::addRelationship(EntityDescription& entity, int index,
                                  RelationshipDescription relationship) {
    entity.ownRelationships_.emplace_back(index, std::move(relationship));
}

bool ObjectModel::flatten(EntityDescription& entity, QString* error) {
    if (!entity.parentName_.isEmpty()) {
        EntityDescription* parent = byName_.value(entity.parentName_);
        if (parent == nullptr || parent == &entity) {
            return fail(error, QStringLiteral("%1: unknown parent %2").arg(entity.name_, entity.parentName_));
        }
        // Parents are declared first, so their fields are flat already.
        if (!parent->flattened_) {
            return fail(error, QStringLiteral("%1 declared before its parent").arg(entity.name_));
        }
        entity.parent_ = parent;
        entity.attributes_ = parent->attributes_;
        entity.relationships_ = parent->relationships_;
    }
    // Marked before the lists are joined, so that the copies inherited by derived entities still
    // name the entity that declared them.
    for (auto& [index, relationship] : entity.ownRelationships_) {
        relationship.declaredBy = &entity;
    }
    entity.flattened_ =
        appendOwn(entity.attributes_, std::move(entity.ownAttributes_), entity.name_, error) &&
        appendOwn(entity.relationships_, std::move(entity.ownRelationships_), entity.name_, error);
    return entity.flattened_;
}

bool ObjectModel::resolve(EntityDescription& entity, QString* error) {
    for (RelationshipDescription& r : entity.relationships_) {
        const QString where = entity.name_ + QLatin1Char('.') + r.name;
        r.target = byName_.value(r.targetName);
        if (r.target == nullptr) {
            return fail(error, QStringLiteral("%1: unknown target %2").arg(where, r.targetName));
        }
        if (r.inverseName.isEmpty()) {
            continue;
        }
        if (r.goesWithTarget) {
            return fail(error,
                        QStringLiteral("%1: only a link without inverse goes with its target").arg(where));
        }
        r.inverse = r.target->relationshipIndex(r.inverseName);
        if (r.inverse < 0) {
            return fail(error, QStringLiteral("%1: unknown inverse %2").arg(where, r.inverseName));
        }
        // The inverse is checked by its declared names, because its own target may not be resolved
        // yet.
        const RelationshipDescription& back = r.target->relationships_[size_t(r.inverse)];
        const EntityDescription* backTarget = byName_.value(back.targetName);
        // Both sides must name each other, and the declaring entity, not just the one at hand,
        // must be of the kind the inverse points to. Two to-many sides are refused: neither row
        // could hold the other's key, and a relationship with an inverse gets no join table.
        if (back.inverseName != r.name || backTarget == nullptr || !r.declaredBy->isKindOf(*backTarget) ||
            (r.toMany && back.toMany)) {
            return fail(error, QStringLiteral("%1: inverse %2 does not match").arg(where, r.inverseName));
        }
    }
    return true;
}

bool ObjectModel::finish(QString* error) {
    if (finished_) {
        return true;
    }
    for (EntityDescription& e : entities_) {
        if (!flatten(e, error)) {
            return false;
        }
    }
    // Resolving looks up indexes in the target's flattened list, and a target may be declared
    // after the entity that refers to it, so this pass waits until every entity is flat.
    for (EntityDescription& e : entities_) {
        if (!resolve(e, error)) {
            return false;
        }
    }
    finished_ = true;
    return true;
}

const EntityDescription* ObjectModel::entity(const QString& name) const {
    return byName_.value(name);
}

std::vector<const EntityDescription*> ObjectModel::concreteKindsOf(const EntityDescription& entity) const {
    std::vector<const EntityDescription*> kinds;
    for (const EntityDescription& e : entities_) {
        if (!e.isAbstract() && e.isKindOf(entity)) {
            kinds.push_back(&e);
        }
    }
    return kinds;
}

} // namespace tavmesh
