// User profiles, their sub-objects and parameters, and emptying the store.
#include "partnership/PartnershipManager.h"
#include "partnership/PartnershipManagerSupport.h"
#include "partnership/TextNumber.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/DatabaseConfiguration.h"
#include "partnership/model/Device.h"
#include "partnership/model/Filter.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/Param.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"

namespace tavmesh {

namespace {

constexpr auto kCreateProfileFunction = "-[PartnershipManager createUserProfileWithUserID:]";
constexpr auto kCreateWebFunction = "-[PartnershipManager createWebForUserID:]";
constexpr auto kCreatePhoneFunction = "-[PartnershipManager createPhoneForUserID:]";
constexpr auto kCreateDeviceFunction = "-[PartnershipManager createDeviceForUserID:]";
constexpr auto kCreateAddressFunction = "-[PartnershipManager createAddressForUserID:]";
constexpr auto kCreateCompanyFunction = "-[PartnershipManager createCompanyForUserID:]";
constexpr auto kCreateParamFunction = "-[PartnershipManager createParamForObjectID:]";
constexpr auto kUpdateProfileFunction = "-[PartnershipManager updateUserProfile:]";
constexpr auto kDeleteProfileFunction = "-[PartnershipManager deleteUserProfile:]";
constexpr auto kCleanCompaniesFunction = "-[PartnershipManager(private) cleanCompanies]";
constexpr auto kCleanPhonesFunction = "-[PartnershipManager(private) cleanPhones]";
constexpr auto kCleanWebsFunction = "-[PartnershipManager(private) cleanWebs]";
constexpr auto kCleanDevicesFunction = "-[PartnershipManager(private) cleanDevices]";
constexpr auto kCleanAddressesFunction = "-[PartnershipManager(private) cleanAddresses]";

// A literal is not null, which matters because updateUserProfile turns down a profile whose names
// or salutation are null.
const QString kEmpty = QStringLiteral("");

// Copies the ids out, so callers can delete objects, and with them entries of the list, while they
// loop. A list that is absent gives no ids.
template <class T> QStringList oidsOf(const std::optional<QList<std::shared_ptr<T>>>& list) {
    QStringList oids;
    for (const auto& o : list.value_or(QList<std::shared_ptr<T>>())) {
        oids << o->oid();
    }
    return oids;
}

} // namespace

// Does the steps shared by the simple sub-objects: check the user id, insert, then set oid and
// version. The id must be free of "#", or ownerOfID could not get it back from the new oid.
// Returns null after a logged error for a bad id, and null without a log entry here when there is
// no context. Nothing is saved; the object stays pending until a later save.
template <class T>
std::shared_ptr<T> PartnershipManager::insertSubobject(const QString& userID, const char* errorText,
                                                       const char* function) {
    if (!isValidID(userID)) {
        log()->errorMessage(QString::fromLatin1(errorText), function);
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto object = context != nullptr ? context->insert<T>() : nullptr;
    if (object) {
        object->setOid(generateSubobjectID(userID));
        object->setVersion(QStringLiteral("0"));
    }
    return object;
}

// Replaces a profile that already has this id instead of returning it. The new one is neither
// saved nor put into users_; updateUserProfile does both.
std::shared_ptr<UserProfile> PartnershipManager::createUserProfileWithUserID(const QString& userID) {
    if (!isValidID(userID)) {
        log()->errorMessage(QStringLiteral("Invalid parameter when creating UserProfile object"),
                            kCreateProfileFunction);
        return nullptr;
    }
    // deleteUserProfile refuses the personal profile, so creating one under that id fails here and
    // leaves the existing one in place.
    if (getUserProfile(userID) && !deleteUserProfile(userID)) {
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto profile = context != nullptr ? context->insert<UserProfile>() : nullptr;
    if (profile) {
        profile->setOid(userID);
        profile->setVersion(QStringLiteral("0"));
        profile->setSalutation(kEmpty);
        profile->setFirstName(kEmpty);
        profile->setLastName(kEmpty);
        profile->setGenderIsMale(true);
        profile->setBirthdate(0);
    }
    return profile;
}

// The web belongs to nobody yet. If it still has neither company nor user profile when
// updateUserProfile sweeps, cleanWebs deletes it.
std::shared_ptr<Web> PartnershipManager::createWebForUserID(const QString& userID) {
    auto web = insertSubobject<Web>(userID, "Invalid parameter when creating Web object", kCreateWebFunction);
    if (web) {
        web->setName(kEmpty);
        web->setAddress(kEmpty);
        web->setCategory(0);
    }
    return web;
}

// As with a web, a company or a user profile must take the phone before the next sweep, or
// cleanPhones removes it.
std::shared_ptr<Phone> PartnershipManager::createPhoneForUserID(const QString& userID) {
    auto phone =
        insertSubobject<Phone>(userID, "Invalid parameter when creating Phone object", kCreatePhoneFunction);
    if (phone) {
        phone->setName(kEmpty);
        phone->setNumber(kEmpty);
        phone->setCategory(0);
    }
    return phone;
}

// Only a user profile keeps a device from cleanDevices; there is no company to hold it.
std::shared_ptr<Device> PartnershipManager::createDeviceForUserID(const QString& userID) {
    auto device = insertSubobject<Device>(userID, "Invalid parameter when creating Device object",
                                          kCreateDeviceFunction);
    if (device) {
        device->setUserProvidedName(kEmpty);
        device->setModel(kEmpty);
        device->setManufacturer(kEmpty);
        device->setDevType(0);
        device->setDevConnectivity(0);
    }
    return device;
}

// Also called by createCompanyForUserID, which gives the result to the new company.
std::shared_ptr<Address> PartnershipManager::createAddressForUserID(const QString& userID) {
    auto address = insertSubobject<Address>(userID, "Invalid parameter when creating Address object",
                                            kCreateAddressFunction);
    if (address) {
        address->setCountry(kEmpty);
        address->setZipcode(kEmpty);
        address->setStreet(kEmpty);
        address->setCity(kEmpty);
        address->setState(kEmpty);
    }
    return address;
}

// Does not go through insertSubobject, because that would draw the company's id at once, before
// the address has its own. With the counter at 7 and no other thread drawing ids, the address gets
// 7 and the company 8.
std::shared_ptr<Company> PartnershipManager::createCompanyForUserID(const QString& userID) {
    if (!isValidID(userID)) {
        log()->errorMessage(QStringLiteral("Invalid parameter when creating Company object"),
                            kCreateCompanyFunction);
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto company = context != nullptr ? context->insert<Company>() : nullptr;
    if (!company) {
        return nullptr;
    }
    // The address is made first, so its id takes the counter before the company's.
    auto address = createAddressForUserID(userID);
    if (!address) {
        return nullptr;
    }
    company->setOid(generateSubobjectID(userID));
    company->setVersion(QStringLiteral("0"));
    company->setName(kEmpty);
    company->setAddress(address);
    return company;
}

// Asks only that the id is present, so unlike the other create methods it takes one with "#" and a
// param can belong to a sub-object. For "u1#3#5.000000" the new oid begins with that whole text,
// and ownerOfID still gives "u1".
std::shared_ptr<Param> PartnershipManager::createParamForObjectID(const QString& objectID) {
    if (objectID.isNull()) {
        log()->errorMessage(QStringLiteral("Invalid parameter when creating Param object"),
                            kCreateParamFunction);
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto param = context != nullptr ? context->insert<Param>() : nullptr;
    if (param) {
        param->setOid(generateSubobjectID(objectID));
        param->setVersion(QStringLiteral("0"));
        param->setParamName(kEmpty);
        param->setParamType(0);
        param->setIntValue(0);
        param->setBoolValue(true);
        param->setStringValue(kEmpty);
        param->setByteArrayValue(QByteArray());
    }
    return param;
}

// Works in a fixed order: check fields and ids, put the profile into users_, make sure it is a
// member of the contacts group, save, then sweep orphans. The checks come first, so a rejected
// profile changes nothing. When the save fails, the changes to the lists remain and the sweeps are
// skipped.
int PartnershipManager::updateUserProfile(const std::shared_ptr<UserProfile>& profile) {
    if (!profile || profile->lastName().isNull() || profile->firstName().isNull() ||
        !profile->genderIsMale() || profile->salutation().isNull() || !profile->birthdate()) {
        return PartnershipInvalidArgument;
    }
    if (!verifyIDsOfUser(profile)) {
        return PartnershipOwnershipFailed;
    }
    if (users_) {
        // Matched by oid and not by pointer, so another object with the same id takes the old
        // one's place and no second entry appears.
        auto same = std::find_if(users_->begin(), users_->end(),
                                 [&](const auto& p) { return p->oid() == profile->oid(); });
        if (same != users_->end()) {
            *same = profile;
        } else {
            users_->append(profile);
        }
    }
    const QString contactsID = QString::fromLatin1(kContactsGroupID);
    if (!getMembershipFromUser(profile->oid(), contactsID)) {
        if (!hasContacts()) {
            createContacts();
        }
        // Asked again because createContacts may have changed the answer; a second membership for
        // the same pair must not be made.
        if (!getMembershipFromUser(profile->oid(), contactsID)) {
            const auto contacts = getGroup(contactsID);
            if (auto membership =
                    createGroupMembershipFromUserID(profile->oid(), contacts ? contacts->oid() : QString())) {
                // Counts the version up by one: "0" becomes "1", and text without a leading number
                // counts as 0 and also gives "1". At "2147483647" the sum is clamped, so the
                // version stays there.
                const QString version = QString::number(
                    TextNumber::saturated(TextNumber::leadingInteger(membership->version()) + 1));
                membership->setVersion(version);
                updateSet(membership->registrations(), version);
                if (memberships_) {
                    memberships_->append(membership);
                }
            }
        }
    }
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2").arg(error, profile->description()),
                            kUpdateProfileFunction);
        return PartnershipSaveFailed;
    }
    // Runs only after a good save. Companies go first, because the phone, web and address sweeps
    // ask for the company and can then catch what a deleted one leaves behind. Each sweep saves
    // for itself, and a failure there is logged but does not change the result.
    cleanCompanies();
    cleanPhones();
    cleanWebs();
    cleanDevices();
    cleanAddresses();
    return PartnershipOK;
}

// Removes what refers to the user before the profile itself: memberships first, then filters made
// for that profile. Returns false for an unknown user, for the personal profile and when the save
// fails.
bool PartnershipManager::deleteUserProfile(const QString& userID) {
    const auto profile = getUserProfile(userID);
    if (!profile) {
        log()->errorMessage(QStringLiteral("Error removing user %1").arg(userID), kDeleteProfileFunction);
        return false;
    }
    if (isPersonal(userID)) {
        log()->errorMessage(QStringLiteral("Cannot remove current personal profile"), kDeleteProfileFunction);
        return false;
    }
    // Asked once before the loop, so the messages are not built for each membership when debug
    // output is off.
    const bool tracing = log()->isEnabled(TavLogger::kLevelDebug);
    List<GroupMembership> own;
    for (const auto& membership : memberships_.value_or(List<GroupMembership>())) {
        if (tracing) {
            log()->debugMessage(QStringLiteral("membership %1").arg(membership->userId()),
                                kDeleteProfileFunction);
            log()->debugMessage(QStringLiteral("userID %1").arg(userID), kDeleteProfileFunction);
        }
        if (membership->userId() == userID) {
            own.append(membership);
        }
    }
    // Runs over the collected matches, so deleting is free to change memberships_.
    for (const auto& membership : own) {
        deleteMembershipFromUser(membership->userId(), membership->groupId());
    }
    QStringList filterNames;
    for (const auto& filter : filters_.value_or(List<Filter>())) {
        if (filter->personalProfileId() == userID) {
            filterNames << filter->name();
        }
    }
    for (const QString& name : filterNames) {
        deleteFilterNamed(name);
    }
    managedObjectContext()->deleteObject(*profile);
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error deleting user profile"), kDeleteProfileFunction);
        return false;
    }
    // Done only after the save, so a failed one leaves the profile listed. removeOne compares
    // pointers here, not ids.
    if (users_) {
        users_->removeOne(profile);
    }
    return true;
}

// Empties the store but spares the personal profile and the contacts group. Results of the single
// deletions are not looked at, so one that fails does not stop the rest.
void PartnershipManager::deleteAll() {
    const QString personal = getPersonalID();
    for (const QString& id : oidsOf(users_)) {
        // QString treats null and empty as equal; without the isNull test, a user with an empty id
        // would be spared when no personal profile is set.
        if (personal.isNull() || id != personal) {
            deleteUserProfile(id);
        }
    }
    for (const QString& id : oidsOf(groups_)) {
        if (id != QLatin1String(kContactsGroupID)) {
            deleteGroup(id);
        }
    }
    // Collected after the users are gone, so filters already removed by deleteUserProfile are not
    // asked for again.
    QStringList names;
    for (const auto& filter : filters_.value_or(List<Filter>())) {
        names << filter->name();
    }
    for (const QString& name : names) {
        deleteFilterNamed(name);
    }
}

// Unlike deleteAll, spares neither the personal profile nor the contacts group, and calls
// loadEntities at the end.
void PartnershipManager::deleteReallyAll() {
    if (config_) {
        // Must come before the loop over the users, since deleteUserProfile refuses whichever user
        // isPersonal reports.
        config_->setPersonalProfile(QString());
    }
    const QStringList userIDs = oidsOf(users_);
    for (const QString& id : userIDs) {
        deleteUserProfile(id);
    }
    const QStringList groupIDs = oidsOf(groups_);
    for (const QString& id : groupIDs) {
        deleteGroup(id);
    }
    // Tries each user with each group for memberships that outlived both loops; 3 users and 4
    // groups make 12 lookups. This needs the ids taken earlier, as the lists have shrunk by now.
    for (const QString& user : userIDs) {
        for (const QString& group : groupIDs) {
            if (getMembershipFromUser(user, group)) {
                deleteMembershipFromUser(user, group);
            }
        }
    }
    QStringList names;
    for (const auto& filter : filters_.value_or(List<Filter>())) {
        names << filter->name();
    }
    for (const QString& name : names) {
        deleteFilterNamed(name);
    }
    loadEntities();
}

// A company lives only through its user profile. As in the other clean methods, sweep saves once
// for all orphans and not at all when it finds none.
void PartnershipManager::cleanCompanies() {
    sweep<Company>([](const Company& c) { return !c.userProfile(); }, "Error deleting company",
                   kCleanCompaniesFunction);
}

// Both links must be missing: a phone held only by a company has no user profile and still stays.
void PartnershipManager::cleanPhones() {
    sweep<Phone>([](const Phone& p) { return !p.company() && !p.userProfile(); }, "Error deleting phone",
                 kCleanPhonesFunction);
}

void PartnershipManager::cleanWebs() {
    sweep<Web>([](const Web& w) { return !w.company() && !w.userProfile(); }, "Error deleting web",
               kCleanWebsFunction);
}

void PartnershipManager::cleanDevices() {
    sweep<Device>([](const Device& d) { return !d.userProfile(); }, "Error deleting device",
                  kCleanDevicesFunction);
}

// An address too is kept by either link, so a company's address survives without a user profile of
// its own.
void PartnershipManager::cleanAddresses() {
    sweep<Address>([](const Address& a) { return !a.company() && !a.userProfile(); },
                   "Error deleting address", kCleanAddressesFunction);
}

} // namespace tavmesh
