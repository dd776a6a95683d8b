#pragma once

#include <QString>
#include <memory>

namespace tavmesh {

// Describes one named, typed property.
class PropertyInfo {
public:
    // Process-wide type names, made once on first use.
    static const QString& objectTypeName();
    static const QString& stringTypeName();
    static const QString& integerTypeName();
    static const QString& longTypeName();
    static const QString& doubleTypeName();
    static const QString& listTypeName();
    static const std::shared_ptr<PropertyInfo>& defaultInfo();

    // The type starts as the object type name.
    PropertyInfo();

    // Back to the object type, no flags, no name and no namespace.
    void clear();

    const QString& name() const { return name_; }
    void setName(const QString& name) { name_ = name; }
    const QString& namespace_() const { return ns_; }
    void setNamespace(const QString& ns) { ns_ = ns; }
    int flags() const { return flags_; }
    void setFlags(int flags) { flags_ = flags; }
    const QString& type() const { return type_; }
    void setType(const QString& type) { type_ = type; }

private:
    QString name_;
    QString ns_;
    int flags_ = 0;
    QString type_;
    [[maybe_unused]] bool multiRef_ = false;
    [[maybe_unused]] std::shared_ptr<PropertyInfo> elementType_;
};

} // namespace tavmesh
