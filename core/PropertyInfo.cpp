/*
 * Supplies type names and a default object as function-local statics, and resets a property
 * description to its starting state.
 */
#include "core/PropertyInfo.h"

namespace tavmesh {

const QString& PropertyInfo::objectTypeName() {
    static const QString name = QStringLiteral("NSObject");
    return name;
}

const QString& PropertyInfo::stringTypeName() {
    static const QString name = QStringLiteral("NSString");
    return name;
}

// Integer, long and double share one name, so the type name alone cannot tell these three apart.
const QString& PropertyInfo::integerTypeName() {
    static const QString name = QStringLiteral("NSNumber");
    return name;
}

const QString& PropertyInfo::longTypeName() {
    static const QString name = QStringLiteral("NSNumber");
    return name;
}

const QString& PropertyInfo::doubleTypeName() {
    static const QString name = QStringLiteral("NSNumber");
    return name;
}

const QString& PropertyInfo::listTypeName() {
    static const QString name = QStringLiteral("NSArray");
    return name;
}

// Callers share this one mutable object: a setter or clear() called through it changes the default
// for everyone holding it.
const std::shared_ptr<PropertyInfo>& PropertyInfo::defaultInfo() {
    static const std::shared_ptr<PropertyInfo> info = std::make_shared<PropertyInfo>();
    return info;
}

PropertyInfo::PropertyInfo() : type_(objectTypeName()) {}

void PropertyInfo::clear() {
    type_ = objectTypeName();
    flags_ = 0;
    name_ = QString();
    ns_ = QString();
}

} // namespace tavmesh
