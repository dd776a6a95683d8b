/*
 * Reads and writes a phone's links to a company and to a profile, which use separate slots, so
 * setting one link does not write the other.
 */
#include "partnership/model/Phone.h"

#include "partnership/model/Company.h"
#include "partnership/model/UserProfile.h"

namespace tavmesh {

std::shared_ptr<Company> Phone::company() const {
    return one<Company>(kCompany);
}
void Phone::setCompany(const std::shared_ptr<Company>& v) {
    setObject(kCompany, v.get());
}

std::shared_ptr<UserProfile> Phone::userProfile() const {
    return one<UserProfile>(kUserProfile);
}
void Phone::setUserProfile(const std::shared_ptr<UserProfile>& v) {
    setObject(kUserProfile, v.get());
}

} // namespace tavmesh
