#pragma once

#include "partnership/store/EntityDescription.h"

#include <QHash>
#include <QString>
#include <deque>

namespace tavmesh {

// A set of entities with their inheritance and relationships. Built once, by declaring every
// entity, attribute and relationship and then calling finish(); read-only afterwards.
class ObjectModel {
public:
    explicit ObjectModel(int version) : version_(version) {}
    ObjectModel(const ObjectModel&) = delete;
    ObjectModel& operator=(const ObjectModel&) = delete;

    // A schema version, kept in the store file: a file made by another version is not opened.
    int version() const { return version_; }

    // An empty parent name makes a root entity; no factory makes an abstract one.
    EntityDescription& addEntity(const QString& name, const QString& parentName,
                                 EntityDescription::Factory factory = {});
    // index: the position the field must take in the flattened list; finish() checks it.
    void addAttribute(EntityDescription& entity, int index, const QString& name, AttributeType type);
    void addRelationship(EntityDescription& entity, int index, RelationshipDescription relationship);

    // Resolves parents, targets and inverses and flattens the fields; false with a reason when the
    // declarations do not fit together.
    bool finish(QString* error);
    bool isFinished() const { return finished_; }

    const EntityDescription* entity(const QString& name) const;
    // In declaration order, parents before their children.
    const std::deque<EntityDescription>& entities() const { return entities_; }
    // The entities that can have objects and are kinds of the given one.
    std::vector<const EntityDescription*> concreteKindsOf(const EntityDescription& entity) const;

private:
    bool flatten(EntityDescription& entity, QString* error);
    bool resolve(EntityDescription& entity, QString* error);

    const int version_;
    std::deque<EntityDescription> entities_;
    QHash<QString, EntityDescription*> byName_;
    bool finished_ = false;
};

} // namespace tavmesh
