/*
 * Follows user profiles and the objects hanging from them through creation, saving, sweeping,
 * replacement and deletion. The create methods make objects with defaults; updateUserProfile()
 * then checks them, caches the profile, joins it to "Contacts" and writes the store. Deleting a
 * profile reaches further, to its memberships, to groups left without members and to filters.
 * Results are read through manager_ or counted as rows with stored<T>(), after a restart() where
 * the file itself matters. Log lines are compared in full, so a change of wording in the manager
 * fails here.
 */
#include "tests/partnership/PartnershipFixture.h"

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

using PartnershipProfilesTest = PartnershipFixture;

constexpr auto kDeleteProfile = "-[PartnershipManager deleteUserProfile:]";

TEST_F(PartnershipProfilesTest, CreatedObjectsHaveTheirDefaultsAndRefuseIdsWithAHash) {
    auto profile = manager_->createUserProfileWithUserID(QStringLiteral("alice"));
    EXPECT_EQ(profile->version(), QStringLiteral("0"));
    EXPECT_EQ(profile->firstName(), QStringLiteral(""));
    EXPECT_EQ(profile->genderIsMale(), true);
    // The default is a set 0, not an unset value: updateUserProfile() refuses a profile whose
    // birthdate is unset.
    EXPECT_EQ(profile->birthdate(), 0);
    auto company = manager_->createCompanyForUserID(QStringLiteral("alice"));
    ASSERT_TRUE(company->address());
    // The address was made first and took the lower counter.
    EXPECT_LT(company->address()->oid().section(u'#', 1, 1).toInt(),
              company->oid().section(u'#', 1, 1).toInt());
    auto param = manager_->createParamForObjectID(company->oid());
    EXPECT_EQ(param->boolValue(), true);
    // The value is optional, and an unset one would not compare equal to an empty array.
    EXPECT_EQ(param->byteArrayValue(), QByteArray());
    EXPECT_TRUE(manager_->createPhoneForUserID(QStringLiteral("nobody-here"))); // the user need not exist

    // Pairs each refused creation with the one line it must log. User ids may not contain '#',
    // since it separates the parts of an id: the owner of "a#b" would be read as "a". Object ids
    // do contain it, so the parameter case is refused for a null id instead. The double negation
    // turns the returned pointer into the bool the function type asks for.
    const struct {
        std::function<bool()> create;
        const char* line;
    } refused[] = {
        {[&] { return !!manager_->createUserProfileWithUserID(QStringLiteral("a#b")); },
         "ERROR -[PartnershipManager createUserProfileWithUserID:] Invalid parameter when creating "
         "UserProfile object"},
        {[&] { return !!manager_->createWebForUserID(QStringLiteral("a#b")); },
         "ERROR -[PartnershipManager createWebForUserID:] Invalid parameter when creating Web object"},
        {[&] { return !!manager_->createPhoneForUserID(QStringLiteral("a#b")); },
         "ERROR -[PartnershipManager createPhoneForUserID:] Invalid parameter when creating Phone object"},
        {[&] { return !!manager_->createDeviceForUserID(QString()); },
         "ERROR -[PartnershipManager createDeviceForUserID:] Invalid parameter when creating Device object"},
        {[&] { return !!manager_->createAddressForUserID(QStringLiteral("#")); },
         "ERROR -[PartnershipManager createAddressForUserID:] Invalid parameter when creating Address "
         "object"},
        {[&] { return !!manager_->createCompanyForUserID(QStringLiteral("a#")); },
         "ERROR -[PartnershipManager createCompanyForUserID:] Invalid parameter when creating Company "
         "object"},
        {[&] { return !!manager_->createParamForObjectID(QString()); },
         "ERROR -[PartnershipManager createParamForObjectID:] Invalid parameter when creating Param object"},
    };
    for (const auto& r : refused) {
        // Cleared for each case, so that comparing the whole list proves one line and no more.
        log_.clear();
        EXPECT_FALSE(r.create());
        EXPECT_EQ(log_.lines(), QStringList{QString::fromLatin1(r.line)});
    }
}

TEST_F(PartnershipProfilesTest, SavingJoinsContactsOnceAndPersistsEverything) {
    auto alice = savedProfile(QStringLiteral("alice"));
    auto membership = manager_->getMembershipFromUser(QStringLiteral("alice"), QStringLiteral("Contacts"));
    ASSERT_TRUE(membership);
    // A membership is created with version "0"; being saved along with the profile has brought it
    // to "1".
    EXPECT_EQ(membership->version(), QStringLiteral("1"));
    alice->setFirstName(QStringLiteral("Alice"));
    EXPECT_EQ(manager_->updateUserProfile(alice), PartnershipOK);
    // The second update finds the existing membership and must not add another.
    EXPECT_EQ(manager_->getUserMembershipsForUser(QStringLiteral("alice")).size(), 1);

    restart();
    auto back = manager_->getUserProfile(QStringLiteral("alice"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->firstName(), QStringLiteral("Alice"));
    EXPECT_EQ(back->phones().size(), 1);
    EXPECT_EQ(back->webAddresses().size(), 1);
    EXPECT_EQ(back->addresses().size(), 1);
    EXPECT_EQ(back->userDevices().size(), 1);
    ASSERT_EQ(back->userCompanies().size(), 1);
    const auto company = back->userCompanies()[0];
    EXPECT_TRUE(company->address());
    EXPECT_EQ(company->phones().size(), 1);
    EXPECT_EQ(company->webAddresses().size(), 1);
    // The id is matched as a pattern: in "a*e" the star stands for the "lic" of alice.
    EXPECT_TRUE(manager_->checkUserExists(QStringLiteral("a*e")));
    // One phone belongs to the profile and one to its company; both are counted.
    EXPECT_EQ(manager_->getAllPhones()->size(), 2);
}

TEST_F(PartnershipProfilesTest, UnsetFieldsAndForeignSubobjectsChangeNothing) {
    auto alice = manager_->createUserProfileWithUserID(QStringLiteral("alice"));
    // A null string counts as unset and is refused, whereas the empty string that a new profile
    // starts with is accepted.
    alice->setFirstName(QString());
    EXPECT_EQ(manager_->updateUserProfile(alice), PartnershipInvalidArgument);
    alice->setFirstName(QStringLiteral("A"));
    alice->setBirthdate(std::nullopt);
    EXPECT_EQ(manager_->updateUserProfile(alice), PartnershipInvalidArgument);
    // Makes the profile complete again, so that bob's phone is the one remaining reason for
    // refusal and the result code changes with it.
    alice->setBirthdate(0);
    alice->addPhonesObject(manager_->createPhoneForUserID(QStringLiteral("bob")));
    EXPECT_EQ(manager_->updateUserProfile(alice), PartnershipOwnershipFailed);
    // None of the three refused updates may leave a trace: no cached profile, no membership in
    // "Contacts" and no log line, the result code being the whole report.
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("alice")), nullptr);
    EXPECT_FALSE(manager_->getMembershipFromUser(QStringLiteral("alice"), QStringLiteral("Contacts")));
    EXPECT_TRUE(log_.lines().isEmpty());
}

TEST_F(PartnershipProfilesTest, SweepsRemoveWhatNoOwnerHoldsCompaniesFirst) {
    auto alice = savedProfile(QStringLiteral("alice"));
    auto company = alice->userCompanies()[0];
    // Taken while the company still links to them. The shared pointers keep the objects alive, so
    // they can be asked below whether they were deleted.
    const auto companyAddress = company->address();
    const auto companyPhone = company->phones()[0];
    const auto companyWeb = company->webAddresses()[0];
    // Carries alice's id but is attached to nothing. Being held by an owner is what counts in a
    // sweep, not the name in the id.
    auto unlinked = manager_->createPhoneForUserID(QStringLiteral("alice"));
    auto device = alice->userDevices()[0];
    alice->removeUserCompaniesObject(company);
    alice->removeUserDevicesObject(device);
    // Companies have to be swept before phones, addresses and web entries. In the other order the
    // company's own phone would still have a holder when its turn came and would outlive the
    // company.
    EXPECT_EQ(manager_->updateUserProfile(alice), PartnershipOK);
    for (const auto& o : QList<std::shared_ptr<ManagedObject>>{company, companyAddress, companyPhone,
                                                               companyWeb, unlinked, device}) {
        EXPECT_TRUE(o->isDeleted()) << o->description().toStdString();
    }
    // Of three phones, the profile's, the company's and the unlinked one, just the first remains;
    // of two addresses, the profile's.
    EXPECT_EQ(stored<Phone>(), 1);
    EXPECT_EQ(stored<Address>(), 1);
    restart();
    EXPECT_EQ(stored<Company>(), 0);
    EXPECT_EQ(stored<Web>(), 1);
    EXPECT_EQ(stored<Device>(), 0);
}

TEST_F(PartnershipProfilesTest, CreatingACachedProfileAgainReplacesItButNeverThePersonalOne) {
    savedProfile(QStringLiteral("me"));
    ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    auto me = manager_->getUserProfile(QStringLiteral("me"));
    auto filter = manager_->createFilterWithName(QStringLiteral("all"), me);
    ASSERT_EQ(manager_->updateFilter(filter), PartnershipOK);
    auto bob = savedProfile(QStringLiteral("bob"));
    savedGroup(QStringLiteral("g1"));
    // Makes bob the only member of g1, which decides the group's fate below.
    savedMembership(QStringLiteral("bob"), QStringLiteral("g1"));
    ASSERT_EQ(manager_->setFilter(QStringLiteral("all"), QStringLiteral("bob")), PartnershipOK);

    // For an id that is already cached, creation first deletes the old profile with all that
    // depends on it, then returns a new object. That one is not cached until it is saved, so
    // getUserProfile() finds nothing for bob.
    auto fresh = manager_->createUserProfileWithUserID(QStringLiteral("bob"));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, bob);
    EXPECT_TRUE(fresh->phones().isEmpty());
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("bob")), nullptr);
    EXPECT_TRUE(manager_->getUserMembershipsForUser(QStringLiteral("bob")).isEmpty());
    // The group lost its last member with bob's membership and was removed with it.
    EXPECT_EQ(manager_->getGroup(QStringLiteral("g1")), nullptr);
    // The row tying bob to the filter "all" goes as well.
    EXPECT_EQ(stored<PartnerAndFilter>(), 0);

    log_.clear();
    // The deletion inside the creation is refused for the personal profile, so creation returns
    // null. The single line logged carries the name of the delete method.
    EXPECT_EQ(manager_->createUserProfileWithUserID(QStringLiteral("me")), nullptr);
    EXPECT_EQ(log_.lines(),
              QStringList{error(kDeleteProfile, QStringLiteral("Cannot remove current personal profile"))});
    EXPECT_FALSE(manager_->deleteUserProfile(QStringLiteral("ghost")));
    EXPECT_EQ(log_.lines().last(), error(kDeleteProfile, QStringLiteral("Error removing user ghost")));
}

TEST_F(PartnershipProfilesTest, ProfilesOwningFiltersTakeThemAlong) {
    savedProfile(QStringLiteral("me"));
    ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    auto filter =
        manager_->createFilterWithName(QStringLiteral("f"), manager_->getUserProfile(QStringLiteral("me")));
    ASSERT_EQ(manager_->updateFilter(filter), PartnershipOK);
    // The personal profile cannot be deleted, so it has to stop being the personal one first.
    ASSERT_EQ(manager_->setPersonalID(QString()), PartnershipOK);
    EXPECT_TRUE(manager_->deleteUserProfile(QStringLiteral("me")));
    EXPECT_TRUE(manager_->getFilters().isEmpty());
    EXPECT_FALSE(manager_->hasContacts()); // its last member went
    // "Contacts" went with its last member; saving the next profile must bring the group back
    // before it can join.
    savedProfile(QStringLiteral("next"));
    EXPECT_TRUE(manager_->hasContacts());
    EXPECT_EQ(manager_->getMembersOfGroup(QStringLiteral("Contacts")), QStringList{QStringLiteral("next")});
}

TEST_F(PartnershipProfilesTest, DeleteAllKeepsThePersonalProfileAndDeleteReallyAllKeepsNothing) {
    savedProfile(QStringLiteral("me"));
    ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    ASSERT_EQ(manager_->updateFilter(manager_->createFilterWithName(
                  QStringLiteral("f"), manager_->getUserProfile(QStringLiteral("me")))),
              PartnershipOK);
    savedProfile(QStringLiteral("bob"));
    savedGroup(QStringLiteral("g1"));
    savedMembership(QStringLiteral("me"), QStringLiteral("g1"));
    // A group without members, next to g1 which the kept profile belongs to. deleteAll() has to
    // remove both.
    savedGroup(QStringLiteral("empty"));

    manager_->deleteAll();
    restart();
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("me"))->oid(), QStringLiteral("me"));
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("bob")), nullptr);
    // The group left is "Contacts". The membership of "me" did not save g1, and the filter is gone
    // although its owner stays.
    ASSERT_EQ(manager_->getGroups().size(), 1);
    EXPECT_EQ(manager_->getMembersOfGroup(QStringLiteral("Contacts")), QStringList{QStringLiteral("me")});
    EXPECT_TRUE(manager_->getFilters().isEmpty());

    // Unlike deleteAll(), this takes the personal profile too and clears the personal id with it.
    manager_->deleteReallyAll();
    EXPECT_TRUE(manager_->getPersonalID().isNull());
    restart();
    EXPECT_EQ(stored<UserProfile>(), 0);
    EXPECT_EQ(stored<GroupMembership>(), 0);
    // After the wipe a start gives the same state as a first one: the "Contacts" group, no
    // memberships and one configuration row.
    ASSERT_EQ(manager_->getGroups().size(), 1);
    EXPECT_EQ(manager_->getGroups()[0]->oid(), QStringLiteral("Contacts"));
    EXPECT_EQ(stored<DatabaseConfiguration>(), 1);
}

} // namespace
