/*
 * Fills in the accessors of a company's links, each handing its relationship index to a generic
 * call of the base class. The bodies stand here because they work with the full types, which the
 * header only forward-declares.
 */
#include "partnership/model/Company.h"

#include "partnership/model/Address.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"

namespace tavmesh {

// Paired in the model with the company link of Phone; phones linked to the user's profile form a
// separate list on UserProfile.
QList<std::shared_ptr<Phone>> Company::phones() const {
    return many<Phone>(kPhones);
}
void Company::setPhones(const QList<std::shared_ptr<Phone>>& v) {
    setMany(kPhones, v);
}
void Company::addPhonesObject(const std::shared_ptr<Phone>& v) {
    addObject(kPhones, v.get());
}
void Company::removePhonesObject(const std::shared_ptr<Phone>& v) {
    removeObject(kPhones, v.get());
}

QList<std::shared_ptr<Web>> Company::webAddresses() const {
    return many<Web>(kWebAddresses);
}
void Company::setWebAddresses(const QList<std::shared_ptr<Web>>& v) {
    setMany(kWebAddresses, v);
}
void Company::addWebAddressesObject(const std::shared_ptr<Web>& v) {
    addObject(kWebAddresses, v.get());
}
void Company::removeWebAddressesObject(const std::shared_ptr<Web>& v) {
    removeObject(kWebAddresses, v.get());
}

// One address, where a profile has a list; the other end is the company link of Address.
std::shared_ptr<Address> Company::address() const {
    return one<Address>(kAddress);
}
void Company::setAddress(const std::shared_ptr<Address>& v) {
    setObject(kAddress, v.get());
}

// The other end is the userCompanies list of the profile.
std::shared_ptr<UserProfile> Company::userProfile() const {
    return one<UserProfile>(kUserProfile);
}
void Company::setUserProfile(const std::shared_ptr<UserProfile>& v) {
    setObject(kUserProfile, v.get());
}

} // namespace tavmesh
