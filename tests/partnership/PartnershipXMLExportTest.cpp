/*
 * Pins the exact text that the XML export writes for profiles, devices, groups, items and
 * memberships, and how a filter cuts it down. Generated ids contain a counter and a time, so tests
 * that compare whole texts replace them with short fixed ones. A filter is a list of oids: an
 * object is written when it is listed and what contains it is written too, and a null filter
 * leaves nothing out. The last test also goes through the shared manager, as an export without an
 * explicit manager does.
 */
#include "partnership/xml/PartnershipXMLExport.h"

#include "platform/Plist.h"
#include "tests/partnership/PartnershipFixture.h"

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

using X = PartnershipXMLExport;

class PartnershipXMLExportTest : public PartnershipFixture {
protected:
    // A filter of the personal profile listing exactly these oids.
    std::shared_ptr<Filter> filterListing(const QStringList& oids) {
        // Inserted straight into the context, so the list holds just what the test passes, even
        // without the profile's own oid. The owner is fixed as "me", which means a test has to
        // save a profile of that id for an export to find.
        auto filter = manager_->managedObjectContext()->insert<Filter>();
        // Counts before use, giving f1, f2 and so on, so that a lookup by name cannot hit another
        // test filter.
        filter->setName(QStringLiteral("f%1").arg(++filters_));
        filter->setPersonalProfileId(QStringLiteral("me"));
        // The oids are kept as a binary property list of strings, the form the export decodes
        // again.
        filter->setOids(platform::Plist::toBinary(QVariant(oids)));
        return filter;
    }

    int filters_ = 0;
};

TEST_F(PartnershipXMLExportTest, APhoneIsSevenLines) {
    auto phone = manager_->createPhoneForUserID(QStringLiteral("u"));
    phone->setOid(QStringLiteral("P"));
    phone->setCategory(2);
    phone->setName(QStringLiteral("work"));
    phone->setNumber(QStringLiteral("123"));
    EXPECT_EQ(X::exportPhoneToXML(phone, nullptr),
              QStringLiteral("<Phone>\n<oid>P</oid>\n<version>0</version>\n<category>2</category>\n"
                             "<name>work</name>\n<number>123</number>\n</Phone>\n"));
    // The oid and version lines are the common head of the exported objects, available on their
    // own without an enclosing element.
    EXPECT_EQ(X::exportBasicPersistentObjectToXML(phone),
              QStringLiteral("<oid>P</oid>\n<version>0</version>\n"));
    // A null object gives empty text, so a caller can append the result without checking first.
    EXPECT_EQ(X::exportPhoneToXML(nullptr, nullptr), QStringLiteral(""));
}

TEST_F(PartnershipXMLExportTest, FieldsParametersAndAbsentValuesAreWrittenAsTheFormatSays) {
    auto device = manager_->createDeviceForUserID(QStringLiteral("u"));
    device->setOid(QStringLiteral("D"));
    device->setUserProvidedName(QStringLiteral("mine"));
    device->setDevType(-3);
    // An unset number is written as 0, the same as a real 0, so a reader cannot tell the two
    // apart.
    device->setDevConnectivity(std::nullopt);
    auto param = manager_->createParamForObjectID(QStringLiteral("D"));
    param->setOid(QStringLiteral("D#p"));
    // Covers the characters needing escapes. The carriage return is written as a character
    // reference because an XML parser turns a raw one into a line feed.
    param->setParamName(QStringLiteral("a<b & c>\r"));
    param->setByteArrayValue(std::nullopt);
    param->setBoolValue(false);
    device->addParamsObject(param);
    // Parameters stand between the version and the device's own fields. There is no line break
    // between userProvidedName and manufacturer; the comparison is exact, so adding one fails
    // here.
    EXPECT_EQ(X::exportDeviceToXML(device, nullptr),
              QStringLiteral("<Device>\n<oid>D</oid>\n<version>0</version>\n"
                             "<Param>\n<oid>D#p</oid>\n<version>0</version>\n"
                             "<paramName>a&lt;b &amp; c&gt;&#13;</paramName>\n<paramType>0</paramType>\n"
                             "<stringValue></stringValue>\n<intValue>0</intValue>\n<boolValue>0</boolValue>\n"
                             "<byteArrayValue></byteArrayValue>\n</Param>\n"
                             "<userProvidedName>mine</userProvidedName><manufacturer></manufacturer>\n"
                             "<model></model>\n<devConnectivity>0</devConnectivity>\n<devType>-3</devType>\n"
                             "</Device>\n"));
    // Base64 of the bytes 01 02: the bits regroup into the six-bit values 0, 16 and 8, which are
    // A, Q and I, and one '=' fills the group of four.
    param->setByteArrayValue(QByteArray("\x01\x02", 2));
    EXPECT_TRUE(X::exportParamToXML(param).contains(QStringLiteral("<byteArrayValue>AQI=</byteArrayValue>")));

    auto profile = manager_->createUserProfileWithUserID(QStringLiteral("u"));
    // A null string is written as "(null)", while the empty last name beside it gives an empty
    // element.
    profile->setFirstName(QString());
    profile->setBirthdate(-5);
    EXPECT_EQ(
        X::exportUserProfileToXML(profile),
        QStringLiteral("<UserProfile>\n<oid>u</oid>\n<version>0</version>\n<firstName>(null)</firstName>\n"
                       "<lastName></lastName>\n<salutation></salutation>\n<genderIsMale>1</genderIsMale>\n"
                       "<birthdate>-5</birthdate>\n</UserProfile>\n"));
}

TEST_F(PartnershipXMLExportTest, GroupsNameTheirRootAndItemsCarryTheirWholeTree) {
    auto group = manager_->createGroupContainerForGroupID(QStringLiteral("g"));
    auto root = manager_->createGroupItemForGroupID(QStringLiteral("g"));
    auto child = manager_->createGroupItemForGroupID(QStringLiteral("g"));
    auto grandchild = manager_->createGroupItemForGroupID(QStringLiteral("g"));
    root->setOid(QStringLiteral("r"));
    child->setOid(QStringLiteral("c"));
    grandchild->setOid(QStringLiteral("gc"));
    // Just the parent links are set; the export from the root finds the children through them.
    child->setParentItem(root);
    grandchild->setParentItem(child);
    group->setRootItemId(QStringLiteral("r"));
    // The group names its root by id and does not include the items, which are exported
    // separately.
    EXPECT_EQ(X::exportGroupToXML(group),
              QStringLiteral("<GroupContainer>\n<oid>g</oid>\n<version>0</version>\n<title></title>\n"
                             "<rootItemId>r</rootItemId>\n</GroupContainer>\n"));
    // Builds the expected text of one item, with its children between the end date and the closing
    // tag. Both placeholders are filled in one call, so nested text is not searched for
    // placeholders again.
    const auto item = [](const char* oid, const QString& inner) {
        return QStringLiteral("<GroupItem>\n<oid>%1</oid>\n<version>0</version>\n<itemName></itemName>\n"
                              "<itemDescr></itemDescr>\n<itemTitle></itemTitle>\n<startDate>0</startDate>\n"
                              "<endDate>0</endDate>\n%2</GroupItem>\n")
            .arg(QLatin1String(oid), inner);
    };
    const QString tree = item("r", item("c", item("gc", QString())));
    EXPECT_EQ(X::exportGroupItemToXML(root), tree);
    // The links now run r, c, gc and back to r. Without a record of what was written the export
    // would not end; with it, r is not repeated under gc and the text stays the same.
    root->setParentItem(grandchild); // a cycle: nothing is written twice
    EXPECT_EQ(X::exportGroupItemToXML(root), tree);
}

TEST_F(PartnershipXMLExportTest, AMembershipCarriesItsRegistrations) {
    savedProfile(QStringLiteral("u"));
    savedGroup(QStringLiteral("g"));
    auto membership = manager_->createGroupMembershipFromUserID(QStringLiteral("u"), QStringLiteral("g"));
    membership->setCreationDate(7);
    auto registration = manager_->createItemMembershipFromUserID(QStringLiteral("u"), QStringLiteral("g"));
    // The registration's generated id has to be replaced, while the membership's is simply the
    // user and group ids joined, "u_g", and can be compared as it is.
    registration->setOid(QStringLiteral("i"));
    registration->setGroupItemId(QStringLiteral("r"));
    registration->setCreationDate(8);
    membership->addRegistrationsObject(registration);
    EXPECT_EQ(
        X::exportMembershipToXML(membership),
        QStringLiteral("<GroupMembership>\n<oid>u_g</oid>\n<version>0</version>\n<groupId>g</groupId>\n"
                       "<userId>u</userId>\n<creationDate>7</creationDate>\n<ItemMembership>\n<oid>i</oid>\n"
                       "<version>0</version>\n<groupItemId>r</groupItemId>\n<creationDate>8</creationDate>\n"
                       "</ItemMembership>\n</GroupMembership>\n"));
}

TEST_F(PartnershipXMLExportTest, AFilterLeavesOutWhatItDoesNotList) {
    auto me = savedProfile(QStringLiteral("me"));
    ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    savedProfile(QStringLiteral("bob"));
    savedProfile(QStringLiteral("carol"));
    auto phone = me->phones()[0];
    auto param = manager_->createParamForObjectID(phone->oid());
    phone->addParamsObject(param);
    auto company = me->userCompanies()[0];

    // Without the profile's own oid, nothing.
    EXPECT_EQ(X::exportUserProfileToXMLFilteredBy(filterListing({phone->oid()}), *manager_),
              QStringLiteral(""));

    // The company without its phone; the phone without its parameter; nothing else.
    const auto filter =
        filterListing({me->oid(), phone->oid(), company->oid(), company->webAddresses()[0]->oid()});
    const auto text = X::exportUserProfileToXMLFilteredBy(filter, *manager_);
    ASSERT_TRUE(text);
    // The phone is exported with the same filter, so both texts lack the parameter, whose oid is
    // not listed.
    EXPECT_TRUE(text->contains(X::exportPhoneToXML(phone, filter)));
    EXPECT_FALSE(text->contains(QStringLiteral("<Param>")));
    EXPECT_TRUE(text->contains(QStringLiteral("<Company>")));
    // The profile and its company have one phone and one web entry each. The list names the
    // profile's phone and the company's web entry, so one of each remains out of two.
    EXPECT_EQ(text->count(QStringLiteral("<Phone>")), 1);
    EXPECT_EQ(text->count(QStringLiteral("<Web>")), 1);
    EXPECT_FALSE(text->contains(QStringLiteral("<Address>")));
    EXPECT_FALSE(text->contains(QStringLiteral("<Device>")));
    // The same phone without a filter does carry its parameter, so its absence above is the
    // filter's doing.
    EXPECT_TRUE(X::exportPhoneToXML(phone, nullptr).contains(QStringLiteral("<Param>")));

    // A phone listed under an unlisted company is not written.
    const auto noCompany = filterListing({me->oid(), company->phones()[0]->oid()});
    EXPECT_FALSE(
        X::exportUserProfileToXMLFilteredBy(noCompany, *manager_)->contains(QStringLiteral("<Phone>")));

    // Through the facade's manager, and the cases that give nothing.
    ASSERT_EQ(manager_->updateFilter(filter), PartnershipOK);
    manager_.reset();
    auto shared = PartnershipManager::instance();
    auto stored = shared->getFilterNamed(filter->name());
    ASSERT_TRUE(stored);
    // Without a manager argument the export uses the shared instance, and has to give the same
    // text as before.
    EXPECT_EQ(X::exportUserProfileToXMLFilteredBy(stored), text);
    // What a partner is given: the profile through the partner's own filter.
    ASSERT_EQ(shared->setFilter(filter->name(), QStringLiteral("bob")), PartnershipOK);
    EXPECT_EQ(X::exportUserProfileToXMLFilteredBy(shared->getFilterForPartner(QStringLiteral("bob"))), text);
    // Carol has a profile but was not given a filter, and there is no fallback to another one.
    EXPECT_EQ(shared->getFilterForPartner(QStringLiteral("carol")), nullptr);
    stored->setPersonalProfileId(QStringLiteral("ghost"));
    EXPECT_FALSE(X::exportUserProfileToXMLFilteredBy(stored));
    // Restored so that the unreadable oid list is the one cause of the failures that follow.
    stored->setPersonalProfileId(QStringLiteral("me"));
    stored->setOids(QByteArray("garbage"));
    EXPECT_FALSE(X::exportUserProfileToXMLFilteredBy(stored));
    EXPECT_FALSE(X::exportPersistentObjectToXML(shared->getUserProfile(QStringLiteral("me")), stored));
    // The phone export returns a plain string and has no way to say "no value", so a list that
    // cannot be decoded gives empty text here rather than an unfiltered phone.
    EXPECT_EQ(X::exportPhoneToXML(shared->getUserProfile(QStringLiteral("me"))->phones()[0], stored),
              QStringLiteral(""));
}

} // namespace
