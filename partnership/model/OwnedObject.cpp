/*
 * Implements the two owner links once for the classes that derive from OwnedObject, in a source
 * file because the header only names Company and UserProfile. Each setter writes its own link and
 * leaves the other call to the caller.
 */
#include "partnership/model/OwnedObject.h"

#include "partnership/model/Company.h"
#include "partnership/model/UserProfile.h"

namespace tavmesh {

std::shared_ptr<Company> OwnedObject::company() const {
    return one<Company>(kCompany);
}

void OwnedObject::setCompany(const std::shared_ptr<Company>& v) {
    setObject(kCompany, v.get());
}

std::shared_ptr<UserProfile> OwnedObject::userProfile() const {
    return one<UserProfile>(kUserProfile);
}

void OwnedObject::setUserProfile(const std::shared_ptr<UserProfile>& v) {
    setObject(kUserProfile, v.get());
}

} // namespace tavmesh
