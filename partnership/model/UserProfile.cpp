/*
 * Gives typed access to the five lists of a user profile: phones, addresses, devices, companies
 * and web addresses. Each group of four methods works on one relationship index: the getter reads
 * the list through many, the setter passes a whole list to setMany, and the add and remove methods
 * pass one object as a raw pointer.
 */
#include "partnership/model/UserProfile.h"

#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/Phone.h"
#include "partnership/model/Web.h"

namespace tavmesh {

// The profile's own phones, paired with userProfile on Phone; a company's phones are read through
// Company.
QList<std::shared_ptr<Phone>> UserProfile::phones() const {
    return many<Phone>(kPhones);
}
void UserProfile::setPhones(const QList<std::shared_ptr<Phone>>& v) {
    setMany(kPhones, v);
}
void UserProfile::addPhonesObject(const std::shared_ptr<Phone>& v) {
    addObject(kPhones, v.get());
}
void UserProfile::removePhonesObject(const std::shared_ptr<Phone>& v) {
    removeObject(kPhones, v.get());
}

// A list here, while a company has a single address; both lead to the same Address entity.
QList<std::shared_ptr<Address>> UserProfile::addresses() const {
    return many<Address>(kAddresses);
}
void UserProfile::setAddresses(const QList<std::shared_ptr<Address>>& v) {
    setMany(kAddresses, v);
}
void UserProfile::addAddressesObject(const std::shared_ptr<Address>& v) {
    addObject(kAddresses, v.get());
}
void UserProfile::removeAddressesObject(const std::shared_ptr<Address>& v) {
    removeObject(kAddresses, v.get());
}

// Paired with userProfile on Device, the one owner link a device has.
QList<std::shared_ptr<Device>> UserProfile::userDevices() const {
    return many<Device>(kUserDevices);
}
void UserProfile::setUserDevices(const QList<std::shared_ptr<Device>>& v) {
    setMany(kUserDevices, v);
}
void UserProfile::addUserDevicesObject(const std::shared_ptr<Device>& v) {
    addObject(kUserDevices, v.get());
}
void UserProfile::removeUserDevicesObject(const std::shared_ptr<Device>& v) {
    removeObject(kUserDevices, v.get());
}

// Paired with userProfile on Company. The phones and addresses of these companies are reached
// through each company in turn.
QList<std::shared_ptr<Company>> UserProfile::userCompanies() const {
    return many<Company>(kUserCompanies);
}
void UserProfile::setUserCompanies(const QList<std::shared_ptr<Company>>& v) {
    setMany(kUserCompanies, v);
}
void UserProfile::addUserCompaniesObject(const std::shared_ptr<Company>& v) {
    addObject(kUserCompanies, v.get());
}
void UserProfile::removeUserCompaniesObject(const std::shared_ptr<Company>& v) {
    removeObject(kUserCompanies, v.get());
}

// Holds Web objects, not Address objects; the postal ones are in addresses().
QList<std::shared_ptr<Web>> UserProfile::webAddresses() const {
    return many<Web>(kWebAddresses);
}
void UserProfile::setWebAddresses(const QList<std::shared_ptr<Web>>& v) {
    setMany(kWebAddresses, v);
}
void UserProfile::addWebAddressesObject(const std::shared_ptr<Web>& v) {
    addObject(kWebAddresses, v.get());
}
void UserProfile::removeWebAddressesObject(const std::shared_ptr<Web>& v) {
    removeObject(kWebAddresses, v.get());
}

} // namespace tavmesh
