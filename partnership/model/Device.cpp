/*
 * Links a device to its user; an empty pointer reaches setObject as null.
 */
#include "partnership/model/Device.h"

#include "partnership/model/UserProfile.h"

namespace tavmesh {

std::shared_ptr<UserProfile> Device::userProfile() const {
    return one<UserProfile>(kUserProfile);
}
void Device::setUserProfile(const std::shared_ptr<UserProfile>& v) {
    setObject(kUserProfile, v.get());
}

} // namespace tavmesh
