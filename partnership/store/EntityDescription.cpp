/*
 * Answers questions about one entity of the model, namely its ancestry and the index of a field,
 * and makes its objects through the factory.
 */
#include "partnership/store/EntityDescription.h"

#include "partnership/store/ManagedObject.h"

namespace tavmesh {

EntityDescription::EntityDescription(QString name, QString parentName, Factory factory)
    : name_(std::move(name)), parentName_(std::move(parentName)), factory_(std::move(factory)) {}

bool EntityDescription::isKindOf(const EntityDescription& other) const {
    // Descriptions are compared by address, not by name, and the walk starts at this one, so an
    // entity is a kind of itself.
    for (const EntityDescription* e = this; e != nullptr; e = e->parent_) {
        if (e == &other) {
            return true;
        }
    }
    return false;
}

int EntityDescription::attributeIndex(const QString& name) const {
    for (size_t i = 0; i < attributes_.size(); ++i) {
        if (attributes_[i].name == name) {
            return int(i);
        }
    }
    // Callers must check for -1 before using the result as an index.
    return -1;
}

int EntityDescription::relationshipIndex(const QString& name) const {
    for (size_t i = 0; i < relationships_.size(); ++i) {
        if (relationships_[i].name == name) {
            return int(i);
        }
    }
    return -1;
}

std::shared_ptr<ManagedObject> EntityDescription::make() const {
    // An abstract entity has no factory and gives null.
    return factory_ ? factory_(*this) : nullptr;
}

} // namespace tavmesh
