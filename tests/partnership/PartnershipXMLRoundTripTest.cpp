/*
 * Each test exports objects built in one PartnershipManager, imports the text into a second one
 * with a directory of its own, exports the result and compares the two texts. Comparing texts
 * covers nested objects without naming their fields. The second manager starts without the users
 * and groups of the first, so a text that depends on them fails until the test has put them there.
 * Where saving matters, the target is updated, restarted and read again, so that the last text
 * comes from the store and not from objects still in memory.
 */
#include "partnership/xml/PartnershipXMLExport.h"
#include "partnership/xml/PartnershipXMLImport.h"
#include "tests/partnership/PartnershipFixture.h"

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

using X = PartnershipXMLExport;

// Objects of one store written, read into a second store that holds only what the text needs, and
// written again.
class PartnershipXMLRoundTripTest : public PartnershipFixture {
protected:
    void SetUp() override {
        PartnershipFixture::SetUp();
        ASSERT_TRUE(otherDocs_.isValid());
        restartTarget();
    }
    void TearDown() override {
        import_.reset();
        target_.reset();
        PartnershipFixture::TearDown();
    }

    // Replaces the target manager by one that reads otherDocs_ afresh. The importer goes first
    // because it was built on the old manager, and the old manager goes before the new one opens
    // the same directory. The Documents override is shared by both managers, so it points to
    // otherDocs_ only while create() runs and is then set back to docs_ for the fixture's manager.
    void restartTarget() {
        import_.reset();
        target_.reset();
        platform::Paths::setOverride(platform::Paths::Kind::Documents, otherDocs_.path());
        target_ = PartnershipManager::create();
        platform::Paths::setOverride(platform::Paths::Kind::Documents, docs_.path());
        import_ = std::make_unique<PartnershipXMLImport>(target_);
    }

    // Awkward values in every kind of field.
    std::shared_ptr<Param> param(const QString& owner, int n) {
        auto p = manager_->createParamForObjectID(owner);
        p->setParamName(QStringLiteral("name %1 <&> \"q\"").arg(n));
        p->setParamType(-n);
        p->setIntValue(2147483647);
        p->setBoolValue(n % 2 == 0);
        // A raw CR LF in XML is read back as a bare LF, so a carriage return written as it is
        // would make the second export differ from the first.
        p->setStringValue(QStringLiteral("line\r\nnext é"));
        // The length is given because the first byte is zero and would otherwise end the array at
        // once.
        p->setByteArrayValue(QByteArray("\0\xff\x10", 3));
        return p;
    }
    // Returns its argument, so that creating and filling an object fit in one expression. With n =
    // 1 and n = 2 the parameters cover both boolValue settings, false and then true.
    template <class T> std::shared_ptr<T> withParams(std::shared_ptr<T> o) {
        o->addParamsObject(param(o->oid(), 1));
        o->addParamsObject(param(o->oid(), 2));
        return o;
    }

    // Builds the profile in the fixture's manager without saving it. The company gets a phone and
    // a web address of its own, so a reader that mixed up the nesting levels would change the
    // profile's counts.
    std::shared_ptr<UserProfile> richProfile(const QString& id) {
        auto p = withParams(manager_->createUserProfileWithUserID(id));
        p->setFirstName(QStringLiteral("Zoë & <Co>"));
        p->setLastName(QStringLiteral("O'Brien"));
        // Null is exported as the text "(null)" and comes back as that text, so the two exports
        // match although the field is no longer null.
        p->setSalutation(QString());
        p->setGenderIsMale(false);
        p->setBirthdate(-86400);
        for (int i = 0; i < 2; ++i) {
            auto phone = withParams(manager_->createPhoneForUserID(id));
            phone->setNumber(QStringLiteral("+41 %1").arg(i));
            phone->setCategory(i - 1);
            p->addPhonesObject(phone);
        }
        auto web = withParams(manager_->createWebForUserID(id));
        web->setAddress(QStringLiteral("https://example.org/?a=1&b=<2>"));
        p->addWebAddressesObject(web);
        auto address = withParams(manager_->createAddressForUserID(id));
        address->setStreet(QStringLiteral("Bahnhofstrasse 1"));
        address->setZipcode(QStringLiteral("8001"));
        p->addAddressesObject(address);
        auto device = withParams(manager_->createDeviceForUserID(id));
        device->setUserProvidedName(QStringLiteral("pocket"));
        device->setDevType(3);
        p->addUserDevicesObject(device);
        auto company = withParams(manager_->createCompanyForUserID(id));
        company->setName(QStringLiteral("A & B"));
        // The address is there already: creating a company creates it too.
        withParams(company->address())->setCity(QStringLiteral("Bern"));
        company->addPhonesObject(withParams(manager_->createPhoneForUserID(id)));
        company->addWebAddressesObject(manager_->createWebForUserID(id));
        p->addUserCompaniesObject(company);
        return p;
    }

    QTemporaryDir otherDocs_;
    std::shared_ptr<PartnershipManager> target_;
    std::unique_ptr<PartnershipXMLImport> import_;
};

TEST_F(PartnershipXMLRoundTripTest, LeavesReadBackToTheSameText) {
    const auto p = param(QStringLiteral("x#1#2.0"), 1);
    const QString paramText = X::exportParamToXML(p);
    EXPECT_EQ(X::exportParamToXML(import_->importParamFromXML(paramText)), paramText);

    auto phone = withParams(manager_->createPhoneForUserID(QStringLiteral("u")));
    phone->setName(QStringLiteral("<home>"));
    const QString phoneText = X::exportPhoneToXML(phone, nullptr);
    const auto phoneBack = import_->importPhoneFromXML(phoneText);
    ASSERT_TRUE(phoneBack);
    EXPECT_TRUE(phoneBack->isInserted());
    EXPECT_EQ(phoneBack->name(), QStringLiteral("<home>"));
    EXPECT_EQ(X::exportPhoneToXML(phoneBack, nullptr), phoneText);

    auto web = withParams(manager_->createWebForUserID(QStringLiteral("u")));
    const QString webText = X::exportWebToXML(web, nullptr);
    EXPECT_EQ(X::exportWebToXML(import_->importWebFromXML(webText), nullptr), webText);

    auto device = withParams(manager_->createDeviceForUserID(QStringLiteral("u")));
    device->setManufacturer(QStringLiteral("maker"));
    const QString deviceText = X::exportDeviceToXML(device, nullptr);
    const auto deviceBack = import_->importDeviceFromXML(deviceText);
    ASSERT_TRUE(deviceBack);
    EXPECT_EQ(deviceBack->manufacturer(), QStringLiteral("maker")); // it shares a line with the name
    EXPECT_EQ(X::exportDeviceToXML(deviceBack, nullptr), deviceText);

    auto address = withParams(manager_->createAddressForUserID(QStringLiteral("u")));
    const QString addressText = X::exportAddressToXML(address, nullptr);
    EXPECT_EQ(X::exportAddressToXML(import_->importAddressFromXML(addressText), nullptr), addressText);

    auto company = richProfile(QStringLiteral("u"))->userCompanies()[0];
    const QString companyText = X::exportCompanyToXML(company, nullptr);
    EXPECT_EQ(X::exportCompanyToXML(import_->importCompanyFromXML(companyText), nullptr), companyText);
}

TEST_F(PartnershipXMLRoundTripTest, AProfileReadsBackWholeAndStaysTheSameWhenSaved) {
    const QString text = X::exportUserProfileToXML(richProfile(QStringLiteral("alice")));
    auto back = import_->importUserProfileFromXML(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(X::exportUserProfileToXML(back), text);
    // The company's phones and web addresses are its own, not the profile's.
    EXPECT_EQ(back->phones().size(), 2);
    EXPECT_EQ(back->webAddresses().size(), 1);
    ASSERT_EQ(back->userCompanies().size(), 1);
    EXPECT_EQ(back->userCompanies()[0]->phones().size(), 1);
    EXPECT_EQ(back->userCompanies()[0]->address()->city(), QStringLiteral("Bern"));

    back->setSalutation(QStringLiteral("Ms")); // the import wrote "(null)": set it as a caller would
    ASSERT_EQ(target_->updateUserProfile(back), PartnershipOK);
    const QString saved = X::exportUserProfileToXML(back);
    restartTarget();
    EXPECT_EQ(X::exportUserProfileToXML(target_->getUserProfile(QStringLiteral("alice"))), saved);
    // The two are the profile's own address and the company's address from the text. A third would
    // be the one that creating the company made.
    EXPECT_EQ(target_->getAllAddresses()->size(), 2); // the company's own address was replaced and swept
}

// The tree has five items: a root, two children and one grandchild under each, where the children
// carry no parameters. Group and tree are separate texts, tied together by the root's oid in
// rootItemId.
TEST_F(PartnershipXMLRoundTripTest, GroupsItemTreesAndMembershipsReadBackToTheSameText) {
    auto group = withParams(manager_->createGroupContainerForGroupID(QStringLiteral("g1")));
    auto root = withParams(manager_->createGroupItemForGroupID(QStringLiteral("g1")));
    root->setItemTitle(QStringLiteral("Root & all"));
    root->setStartDate(-1);
    root->setEndDate(2147483647);
    for (int i = 0; i < 2; ++i) {
        auto child = manager_->createGroupItemForGroupID(QStringLiteral("g1"));
        child->setParentItem(root);
        withParams(manager_->createGroupItemForGroupID(QStringLiteral("g1")))->setParentItem(child);
    }
    group->setRootItemId(root->oid());
    group->setTitle(QStringLiteral("Team"));
    const QString groupText = X::exportGroupToXML(group);
    const QString treeText = X::exportGroupItemToXML(root);
    auto groupBack = import_->importGroupFromXML(groupText);
    auto rootBack = import_->importGroupItemFromXML(treeText);
    ASSERT_TRUE(groupBack && rootBack);
    EXPECT_EQ(X::exportGroupToXML(groupBack), groupText);
    EXPECT_EQ(X::exportGroupItemToXML(rootBack), treeText);
    // Only the group is updated, yet the whole imported tree must be found after the restart, so
    // saving a group has to take its item tree along.
    ASSERT_EQ(target_->updateGroup(groupBack), PartnershipOK);
    restartTarget();
    EXPECT_EQ(X::exportGroupItemToXML(target_->getGroupRootItem(root->oid())), treeText);

    // Memberships: the target holds the user and the group first.
    savedProfile(QStringLiteral("alice"));
    // The source manager needs the same order: user and group are saved before a membership
    // between them is created.
    ASSERT_EQ(manager_->updateGroup(group), PartnershipOK);
    auto membership =
        withParams(manager_->createGroupMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("g1")));
    auto registration =
        withParams(manager_->createItemMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("g1")));
    registration->setGroupItemId(root->oid());
    membership->addRegistrationsObject(registration);
    ASSERT_EQ(manager_->updateMembership(membership), PartnershipOK);
    const QString membershipText = X::exportMembershipToXML(membership);
    const QString registrationText = X::exportItemMembershipToXML(registration);

    // The target already has g1 from the update above, so the user is the one thing missing. Once
    // alice is saved, the same text can be read.
    EXPECT_FALSE(import_->importMembershipFromXML(membershipText)); // no user alice yet
    auto alice = target_->createUserProfileWithUserID(QStringLiteral("alice"));
    ASSERT_EQ(target_->updateUserProfile(alice), PartnershipOK);
    auto membershipBack = import_->importMembershipFromXML(membershipText);
    ASSERT_TRUE(membershipBack);
    EXPECT_EQ(X::exportMembershipToXML(membershipBack), membershipText);
    // Read on its own, the registration gets its user and group from its oid, which works because
    // "alice" holds no "_".
    EXPECT_EQ(X::exportItemMembershipToXML(import_->importItemMembershipFromXML(registrationText)),
              registrationText);

    // "Contacts" is there already.
    const QString contactsText = X::exportMembershipToXML(
        manager_->getMembershipFromUser(QStringLiteral("alice"), QStringLiteral("Contacts")));
    // Nothing in this test creates this membership; it comes with the user in both managers. The
    // import must accept its text although the target has one already.
    EXPECT_EQ(X::exportMembershipToXML(import_->importMembershipFromXML(contactsText)), contactsText);
}

} // namespace
