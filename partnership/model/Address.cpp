/*
 * Reads and writes an address's links to its company and its profile, in the slots that
 * OwnedObject numbers; an empty pointer given to a setter reaches setObject as null.
 */
#include "partnership/model/Address.h"

#include "partnership/model/Company.h"
#include "partnership/model/UserProfile.h"

namespace tavmesh {

std::shared_ptr<Company> Address::company() const {
    return one<Company>(kCompany);
}
void Address::setCompany(const std::shared_ptr<Company>& v) {
    setObject(kCompany, v.get());
}

std::shared_ptr<UserProfile> Address::userProfile() const {
    return one<UserProfile>(kUserProfile);
}
void Address::setUserProfile(const std::shared_ptr<UserProfile>& v) {
    setObject(kUserProfile, v.get());
}

} // namespace tavmesh
