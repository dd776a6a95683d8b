/*
 * Typed access to two to-one references; the class headers are included because casting to shared
 * pointers of these types needs their full definitions.
 */
#include "partnership/model/Web.h"

#include "partnership/model/Company.h"
#include "partnership/model/UserProfile.h"

namespace tavmesh {

std::shared_ptr<Company> Web::company() const {
    return one<Company>(kCompany);
}
void Web::setCompany(const std::shared_ptr<Company>& v) {
    // A null pointer clears the reference.
    setObject(kCompany, v.get());
}

std::shared_ptr<UserProfile> Web::userProfile() const {
    return one<UserProfile>(kUserProfile);
}
void Web::setUserProfile(const std::shared_ptr<UserProfile>& v) {
    setObject(kUserProfile, v.get());
}

} // namespace tavmesh
