#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace tavmesh {

class EntityDescription;
class ManagedObject;

enum class AttributeType { Text, Int32, Boolean, Bytes };

struct AttributeDescription {
    QString name;
    AttributeType type = AttributeType::Text;
};

// What deleting an object does to the objects its relationship holds.
enum class DeleteRule {
    Nullify, // they lose their reference to it
    Cascade, // they are deleted with it
};

struct RelationshipDescription {
    QString name;
    QString targetName;
    bool toMany = false;
    // Empty for a relationship without inverse.
    QString inverseName;
    DeleteRule deleteRule = DeleteRule::Nullify;
    // Only without inverse: deleting the target deletes the object that refers to it.
    bool goesWithTarget = false;

    // Filled in when the model is finished.
    const EntityDescription* target = nullptr;
    int inverse = -1;
    // The entity that declares the relationship (its join table is named after it).
    const EntityDescription* declaredBy = nullptr;
};

// One entity of an object model: its attributes and relationships, those of its parent first, so
// that an index means the same field in every entity derived from the one that declares it.
class EntityDescription {
public:
    using Factory = std::function<std::shared_ptr<ManagedObject>(const EntityDescription&)>;

    EntityDescription(QString name, QString parentName, Factory factory);

    const QString& name() const { return name_; }
    const QString& parentName() const { return parentName_; }
    const EntityDescription* parent() const { return parent_; }
    // No object of an abstract entity is ever made; fetches of it give objects of derived entities.
    bool isAbstract() const { return !factory_; }
    bool isKindOf(const EntityDescription& other) const;

    const std::vector<AttributeDescription>& attributes() const { return attributes_; }
    const std::vector<RelationshipDescription>& relationships() const { return relationships_; }
    int attributeIndex(const QString& name) const;
    int relationshipIndex(const QString& name) const;

    std::shared_ptr<ManagedObject> make() const;

private:
    friend class ObjectModel;

    QString name_;
    QString parentName_;
    Factory factory_;
    const EntityDescription* parent_ = nullptr;
    bool flattened_ = false;
    // Declared here, before the model flattens them with the parent's.
    std::vector<std::pair<int, AttributeDescription>> ownAttributes_;
    std::vector<std::pair<int, RelationshipDescription>> ownRelationships_;
    std::vector<AttributeDescription> attributes_;
    std::vector<RelationshipDescription> relationships_;
};

} // namespace tavmesh
