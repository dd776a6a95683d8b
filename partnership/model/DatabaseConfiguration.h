#pragma once

#include "partnership/store/ManagedObject.h"

namespace tavmesh {

// The store's one configuration row.
class DatabaseConfiguration : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DatabaseConfiguration";
    enum Attribute { kPersonalProfile };

    using ManagedObject::ManagedObject;

    // The user id of the local user's own profile; none when unset.
    QString personalProfile() const { return text(kPersonalProfile); }
    void setPersonalProfile(const QString& v) { setText(kPersonalProfile, v); }
};

} // namespace tavmesh
