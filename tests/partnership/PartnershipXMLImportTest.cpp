/*
 * Feeds XML texts, most of them written out in place, to a PartnershipXMLImport and checks the
 * object that comes back, or the null that reports a failure. The importer works on the fixture's
 * manager, so users and groups that a text refers to are saved there before the text is read. An
 * imported object still has to be saved through the manager, which is why the profile test looks
 * at the cache and at the store separately.
 */
#include "partnership/xml/PartnershipXMLImport.h"

#include "partnership/xml/PartnershipXMLExport.h"
#include "tests/partnership/PartnershipFixture.h"

#include <limits>

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

// The importer takes manager_, so it is created after the fixture's SetUp and released before its
// TearDown. A test that calls restart() and then imports again builds a new importer.
class PartnershipXMLImportTest : public PartnershipFixture {
protected:
    void SetUp() override {
        PartnershipFixture::SetUp();
        import_ = std::make_unique<PartnershipXMLImport>(manager_);
    }
    void TearDown() override {
        import_.reset();
        PartnershipFixture::TearDown();
    }

    // Wraps the fragment in a Param with a fixed oid. The fragment goes in unescaped, so entities,
    // CDATA and line breaks reach the parser as written.
    std::shared_ptr<Param> param(const QString& inner) {
        return import_->importParamFromXML(QStringLiteral("<Param><oid>o#1#2.0</oid>%1</Param>").arg(inner));
    }

    std::unique_ptr<PartnershipXMLImport> import_;
};

TEST_F(PartnershipXMLImportTest, ValuesConvertAsTheFormatSays) {
    // Leading blanks, a sign and zeros do not decide: " +007" is true because of its 7, while "-0"
    // is false because only a zero follows the sign. "t" alone is enough for true.
    const struct {
        const char* text;
        bool yes;
    } flags[] = {{"true", true}, {"YES", true}, {" +007", true}, {"1", true},   {"t", true},
                 {"no", false},  {"0", false},  {"", false},     {"-0", false}, {"false", false}};
    for (const auto& f : flags) {
        const auto p = param(QStringLiteral("<boolValue>%1</boolValue>").arg(QLatin1String(f.text)));
        ASSERT_TRUE(p) << f.text;
        EXPECT_EQ(p->boolValue(), f.yes) << f.text;
    }
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // -17 apples" gives -17 and "abc" gives 0. Values out of range end at the nearest qint32
    // limit, even the last one, which does not fit 64 bits either.
    const struct {
        const char* text;
        qint32 value;
    } numbers[] = {{"42", 42},
                   {"  -17 apples", -17},
                   {"+5", 5},
                   {"abc", 0},
                   {"", 0},
                   {"99999999999", std::numeric_limits<qint32>::max()},
                   {"-99999999999999999999999", std::numeric_limits<qint32>::min()}};
    for (const auto& n : numbers) {
        const auto p = param(QStringLiteral("<intValue>%1</intValue>").arg(QLatin1String(n.text)));
        ASSERT_TRUE(p) << n.text;
        EXPECT_EQ(p->intValue(), n.value) << n.text;
    }
    // Dates are read in 64 bits and saturate; they do not keep their low 32 bits.
    const auto item = import_->importGroupItemFromXML(
        QStringLiteral("<GroupItem><oid>g#1#1.0</oid><startDate>4294967297</startDate>"
                       "<endDate>-4294967297</endDate></GroupItem>"));
    // 4294967297 is 2^32 + 1, so keeping the low 32 bits would give 1 for the start and -1 for the
    // end, both of which look like valid dates.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->startDate(), std::numeric_limits<qint32>::max());
    EXPECT_EQ(item->endDate(), std::numeric_limits<qint32>::min());

    // "AQI=" is the Base64 form of the two bytes 01 02, and the line breaks and blanks around it
    // have to be ignored. In stringValue the outer white space goes and the blank between a and b
    // stays.
    const auto bytes = param(QStringLiteral("<byteArrayValue>\n  AQI=\n</byteArrayValue><stringValue>  a b \n"
                                            "</stringValue><paramName></paramName>"));
    EXPECT_EQ(bytes->byteArrayValue(), QByteArray("\x01\x02", 2));
    EXPECT_EQ(bytes->stringValue(), QStringLiteral("a b"));
    EXPECT_EQ(bytes->paramName(), QStringLiteral(""));
    EXPECT_EQ(param(QStringLiteral("<byteArrayValue></byteArrayValue>"))->byteArrayValue(), QByteArray());
    // Entities are decoded; CDATA text is not collected.
    const auto decoded = param(QStringLiteral("<stringValue>a &amp; &lt;b&gt;</stringValue>"
                                              "<paramName>x<![CDATA[<y>]]></paramName>"));
    EXPECT_EQ(decoded->stringValue(), QStringLiteral("a & <b>"));
    EXPECT_EQ(decoded->paramName(), QStringLiteral("x"));
}

TEST_F(PartnershipXMLImportTest, AMissingElementLeavesItsFieldAbsent) {
    const auto web = import_->importWebFromXML(QStringLiteral("<Web><oid>u#1#1.0</oid><name>n</name></Web>"));
    ASSERT_TRUE(web);
    EXPECT_FALSE(web->category());
    // Null is asked for explicitly, because a null QString compares equal to an empty one and ==
    // could not tell a missing element from an empty one.
    EXPECT_TRUE(web->address().isNull());
    EXPECT_TRUE(web->version().isNull());
    EXPECT_EQ(web->oid(), QStringLiteral("u#1#1.0"));
    const auto company =
        import_->importCompanyFromXML(QStringLiteral("<Company><oid>u#2#1.0</oid></Company>"));
    ASSERT_TRUE(company);
    // A company made by the manager already carries an address, so the import must not leave that
    // one in place when the text has none.
    EXPECT_EQ(company->address(), nullptr);
}

TEST_F(PartnershipXMLImportTest, WhatIsNotTheImportersElementIsPassedOverOrFails) {
    // Elements before the object's own and unknown ones are passed over.
    const auto phone = import_->importPhoneFromXML(QStringLiteral(
        "<list><number>9</number><Phone><oid>alice</oid><x>1</x><number> 7 </number></Phone></list>"));
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->number(), QStringLiteral("7"));
    EXPECT_EQ(phone->oid(), QStringLiteral("alice")); // made for the whole oid as owner
    EXPECT_FALSE(import_->importWebFromXML(QStringLiteral("<Phone><oid>u#1</oid></Phone>")));
    EXPECT_FALSE(import_->importPhoneFromXML(QStringLiteral("<Phone><number>1</number></Phone>"))); // no oid
    EXPECT_FALSE(import_->importPhoneFromXML(QStringLiteral("<Phone><oid>u#1</oid>")));
    EXPECT_FALSE(import_->importPhoneFromXML(QString()));
    // The nested Param has no oid, and its failure fails the Phone around it.
    EXPECT_FALSE(import_->importPhoneFromXML(QStringLiteral("<Phone><oid>a#b</oid><Param></Param></Phone>")));
}

// Importing a known user id makes a new object and deletes the cached one, so until the new one is
// saved the manager has no profile under that id. The text must therefore prove well formed before
// anything is deleted: the first text lacks its last five characters, which breaks the end tag,
// and bob must stay.
TEST_F(PartnershipXMLImportTest, AProfileImportReplacesACachedOneOnlyWhenItCan) {
    auto bob = savedProfile(QStringLiteral("bob"));
    const QString text = PartnershipXMLExport::exportUserProfileToXML(bob);
    EXPECT_FALSE(import_->importUserProfileFromXML(text.left(text.size() - 5))); // not well formed
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("bob")), bob);

    auto fresh = import_->importUserProfileFromXML(text);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, bob);
    EXPECT_TRUE(bob->isDeleted());
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("bob")), nullptr);
    restart();
    EXPECT_EQ(stored<UserProfile>(), 0); // the old one's deletion was saved; the new one is not yet

    savedProfile(QStringLiteral("me"));
    ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    import_ = std::make_unique<PartnershipXMLImport>(manager_);
    // "me" is the personal id now, and its profile is not given up for an imported one: the import
    // fails and the cached object stays.
    EXPECT_FALSE(import_->importUserProfileFromXML(
        PartnershipXMLExport::exportUserProfileToXML(manager_->getUserProfile(QStringLiteral("me")))));
    EXPECT_TRUE(manager_->getUserProfile(QStringLiteral("me")));
}

// A membership read from text needs a user and a group that the manager has. An item membership on
// its own has only its oid to go by: "alice_g1#4#123.5" is cut at the "_" into alice and g1,
// without the part from "#" on. "g1" holds no "_" and so names no pair.
TEST_F(PartnershipXMLImportTest, GroupsAndMembershipsNeedWhatTheirCreationNeeds) {
    EXPECT_FALSE(
        import_->importGroupFromXML(QStringLiteral("<GroupContainer><oid>Contacts</oid></GroupContainer>")));
    savedProfile(QStringLiteral("alice"));
    savedProfile(QStringLiteral("a_b"));
    savedGroup(QStringLiteral("g1"));

    auto alone = import_->importItemMembershipFromXML(
        QStringLiteral("<ItemMembership><oid>alice_g1#4#123.5</oid></ItemMembership>"));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->oid(), QStringLiteral("alice_g1#4#123.5"));
    EXPECT_FALSE(import_->importItemMembershipFromXML(
        QStringLiteral("<ItemMembership><oid>g1</oid></ItemMembership>")));
    // On its own, an oid whose user id holds "_" is split at the first "_" and refused.
    EXPECT_FALSE(import_->importItemMembershipFromXML(
        QStringLiteral("<ItemMembership><oid>a_b_g1#1#1.0</oid></ItemMembership>")));

    // Within a membership the membership's ids hold, and its oid is kept as written.
    auto membership = import_->importMembershipFromXML(
        QStringLiteral("<GroupMembership><oid>whatever</oid><groupId>g1</groupId><userId>a_b</userId>"
                       "<creationDate>5</creationDate><ItemMembership><oid>a_b_g1#1#1.0</oid>"
                       "<groupItemId>r</groupItemId></ItemMembership></GroupMembership>"));
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->oid(), QStringLiteral("whatever"));
    EXPECT_EQ(membership->userId(), QStringLiteral("a_b"));
    ASSERT_EQ(membership->registrations().size(), 1);
    EXPECT_EQ(membership->registrations()[0]->groupItemId(), QStringLiteral("r"));
    EXPECT_EQ(manager_->updateMembership(membership), PartnershipOK);
}

// The log is compared as a list, so wording and order both count. Three nested items give 13
// lines: 1 for the root's start, 2 for each of the two inner starts, 3 for each of the two inner
// ends, innermost first, and 2 for the root's end.
TEST_F(PartnershipXMLImportTest, ItemTreesLogEachLevel) {
    const QString text =
        QStringLiteral("<GroupItem><oid>g#1</oid><GroupItem><oid>g#2</oid><GroupItem><oid>g#3</oid>"
                       "</GroupItem></GroupItem></GroupItem>");
    TavLogger::getLogFor(QStringLiteral("GroupItemXMLImport"))->setCurrentLevel(TavLogger::kLevelDebug);
    log_.clear();
    auto root = import_->importGroupItemFromXML(text);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->childItems().size(), 1);
    ASSERT_EQ(root->childItems()[0]->childItems().size(), 1);
    EXPECT_EQ(root->childItems()[0]->childItems()[0]->parentItem(), root->childItems()[0]);
    const QString start = QStringLiteral(
        "DEBUG -[GroupItemXMLImport parser:didStartElement:namespaceURI:qualifiedName:attributes:] ");
    const QString end =
        QStringLiteral("DEBUG -[GroupItemXMLImport parser:didEndElement:namespaceURI:qualifiedName:] ");
    QStringList expected;
    expected << start + QStringLiteral("Started to parse main GroupItem");
    for (int i = 0; i < 2; ++i) {
        expected << start + QStringLiteral("Started to parse child GroupItem")
                 << start + QStringLiteral("Started to parse main GroupItem");
    }
    for (const char* oid : {"g#3", "g#2"}) {
        expected << end + QStringLiteral("Found the end of the main GroupItem") << end + QLatin1String(oid)
                 << end + QStringLiteral("Found the end of a child GroupItem");
    }
    expected << end + QStringLiteral("Found the end of the main GroupItem") << end + QStringLiteral("g#1");
    EXPECT_EQ(log_.lines(), expected);
}

// In the first refused text, each entity from b to g repeats the one before it ten times, so the
// 20 characters of a would grow to 20 * 10^6 = 20 million in &g;. The import has to fail instead
// of building that name.
TEST_F(PartnershipXMLImportTest, HostileTextsNeverReachTheStore) {
    // Deep nesting is read without recursion.
    const int depth = 20000;
    QString deep;
    for (int i = 0; i < depth; ++i) {
        deep += QStringLiteral("<GroupItem><oid>g#%1</oid>").arg(i);
    }
    for (int i = 0; i < depth; ++i) {
        deep += QStringLiteral("</GroupItem>");
    }
    auto root = import_->importGroupItemFromXML(deep);
    ASSERT_TRUE(root);
    EXPECT_EQ(PartnershipXMLExport::exportGroupItemToXML(root).count(QStringLiteral("<GroupItem>")), depth);

    // Entities that would expand without bound, and external ones, are refused.
    EXPECT_FALSE(import_->importPhoneFromXML(QStringLiteral(
        "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]><Phone><oid>u#1</oid><name>&g;</name></Phone>")));
    EXPECT_FALSE(import_->importPhoneFromXML(
        QStringLiteral("<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Phone><oid>u#1</oid>"
                       "<name>&x;</name></Phone>")));
    // Markup in values stays in the value.
    auto phone = manager_->createPhoneForUserID(QStringLiteral("u"));
    // Written unescaped, this name would close its own element and bring in a second oid, which
    // the oid comparison below would notice.
    phone->setName(QStringLiteral("</name><oid>other</oid><name>"));
    const auto back = import_->importPhoneFromXML(PartnershipXMLExport::exportPhoneToXML(phone, nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), phone->name());
    EXPECT_EQ(back->oid(), phone->oid());
}

} // namespace
