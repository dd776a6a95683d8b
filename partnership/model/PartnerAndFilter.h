/*
 * Joins a partner's profile to a filter through two links and has no attributes. It derives from
 * ManagedObject directly, so it has no oid, version or params.
 */
#pragma once

#include "partnership/model/Filter.h"
#include "partnership/model/UserProfile.h"

namespace tavmesh {

// Which filter applies to which partner. Deleting either deletes the link.
class PartnerAndFilter : public ManagedObject {
public:
    static constexpr const char* kEntityName = "PartnerAndFilter";
    // With no inherited relationships before them, these start at 0.
    enum Relationship { kPartner, kFilter };

    using ManagedObject::ManagedObject;

    std::shared_ptr<UserProfile> partner() const { return one<UserProfile>(kPartner); }
    void setPartner(const std::shared_ptr<UserProfile>& v) { setObject(kPartner, v.get()); }
    std::shared_ptr<Filter> filter() const { return one<Filter>(kFilter); }
    void setFilter(const std::shared_ptr<Filter>& v) { setObject(kFilter, v.get()); }
};

} // namespace tavmesh
