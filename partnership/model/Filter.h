#pragma once

#include "partnership/store/ManagedObject.h"

namespace tavmesh {

// A named selection of the personal profile's objects: their oids, as a binary property list.
class Filter : public ManagedObject {
public:
    static constexpr const char* kEntityName = "Filter";
    enum Attribute { kName, kPersonalProfileId, kOids };

    using ManagedObject::ManagedObject;

    QString name() const { return text(kName); }
    void setName(const QString& v) { setText(kName, v); }
    QString personalProfileId() const { return text(kPersonalProfileId); }
    void setPersonalProfileId(const QString& v) { setText(kPersonalProfileId, v); }
    std::optional<QByteArray> oids() const { return bytes(kOids); }
    void setOids(const std::optional<QByteArray>& v) { setBytes(kOids, v); }

    QString description() const override { return name(); }
};

} // namespace tavmesh
