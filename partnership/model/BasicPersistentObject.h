/*
 * Gives stored objects an oid and a version, both kept as text in the first two attribute slots.
 */
#pragma once

#include "partnership/store/ManagedObject.h"

namespace tavmesh {

// The base of every entity that has an oid: parameters and persistent objects.
class BasicPersistentObject : public ManagedObject {
public:
    static constexpr const char* kEntityName = "BasicPersistentObject";
    // kAttributeCount is 2, the index where derived classes start their own attributes; a new
    // attribute here must stand before it.
    enum Attribute { kOid, kVersion, kAttributeCount };

    using ManagedObject::ManagedObject;

    QString oid() const { return text(kOid); }
    void setOid(const QString& oid) { setText(kOid, oid); }
    QString version() const { return text(kVersion); }
    void setVersion(const QString& version) { setText(kVersion, version); }

    // A phone with the oid a7 gives "Phone a7" in angle brackets. Both values go in through one
    // arg call, so a percent sign in the oid is not taken for a placeholder.
    QString description() const override {
        return QStringLiteral("<%1 %2>").arg(entity().name(),
                                             oid().isNull() ? QStringLiteral("(null)") : oid());
    }
};

} // namespace tavmesh
