/*
 * Follows filters, which are named lists of object ids taken from the personal profile, through
 * creation, update, lookup, assignment to a partner and deletion. A filter made by
 * createFilterWithName() stays outside the manager's cache until updateFilter() accepts it, so the
 * tests often do both through savedFilter(). Lookups compare a filter's list with the profile as
 * it is now and drop what has left it, which also changes the order of the filters. Restarts in
 * between show what reached the file, and the captured log shows how refusals are reported.
 */
#include "platform/Plist.h"
#include "tests/partnership/PartnershipFixture.h"

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

constexpr auto kCreateFilter = "-[PartnershipManager createFilterWithName:andObjectsInProfile:]";
constexpr auto kUpdateFilter = "-[PartnershipManager updateFilter:]";

class PartnershipFiltersTest : public PartnershipFixture {
protected:
    // The base class has to run first, as it makes the manager. The phone gets its parameter
    // before the profile is saved, so filters have a nested object to list, and the personal id is
    // set because filters are refused for other profiles.
    void SetUp() override {
        PartnershipFixture::SetUp();
        me_ = savedProfile(QStringLiteral("me"));
        auto param = manager_->createParamForObjectID(me_->phones()[0]->oid());
        me_->phones()[0]->addParamsObject(param);
        ASSERT_EQ(manager_->updateUserProfile(me_), PartnershipOK);
        ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
        savedProfile(QStringLiteral("bob"));
        // Read as a pattern, this id would match "bob" as well, which exposes a lookup by wildcard
        // where an exact one is needed.
        savedProfile(QStringLiteral("b*"));
    }

    // Creates and updates in one go, since the name counts as taken only after the update.
    std::shared_ptr<Filter> savedFilter(const QString& name) {
        auto f = manager_->createFilterWithName(name, me_);
        EXPECT_EQ(manager_->updateFilter(f), PartnershipOK);
        return f;
    }

    static QStringList oids(const std::shared_ptr<Filter>& f) {
        // A list that cannot be decoded turns into a marker text, so the comparison fails with a
        // readable message where unwrapping it would break the test.
        return PartnershipManager::oidsOfFilter(*f).value_or(QStringList{QStringLiteral("unreadable")});
    }

    std::shared_ptr<UserProfile> me_;
};

TEST_F(PartnershipFiltersTest, AFilterListsTheProfileInItsOrderAsABinaryPropertyList) {
    auto filter = manager_->createFilterWithName(QStringLiteral("all"), me_);
    ASSERT_TRUE(filter);
    // The marker that binary property lists start with.
    EXPECT_TRUE(filter->oids()->startsWith("bplist00"));
    const auto phone = me_->phones()[0];
    const auto company = me_->userCompanies()[0];
    // Each object comes before its parts: the profile, the phone and its parameter, then web
    // address, device and address, and at the end the company with its own address, phone and web
    // address. That makes ten ids.
    const QStringList expected{me_->oid(),
                               phone->oid(),
                               phone->params()[0]->oid(),
                               me_->webAddresses()[0]->oid(),
                               me_->userDevices()[0]->oid(),
                               me_->addresses()[0]->oid(),
                               company->oid(),
                               company->address()->oid(),
                               company->phones()[0]->oid(),
                               company->webAddresses()[0]->oid()};
    EXPECT_EQ(oids(filter), expected);
    // The filter exists for its caller but is not found by name yet.
    EXPECT_EQ(manager_->getFilterNamed(QStringLiteral("all")), nullptr);     // not cached before its update
    EXPECT_TRUE(manager_->createFilterWithName(QStringLiteral("all"), me_)); // the name is not taken yet
    EXPECT_EQ(manager_->updateFilter(filter), PartnershipOK);
    restart();
    auto back = manager_->getFilterNamed(QStringLiteral("all"));
    ASSERT_TRUE(back);
    EXPECT_EQ(oids(back), expected);
    EXPECT_EQ(back->personalProfileId(), QStringLiteral("me"));
}

TEST_F(PartnershipFiltersTest, CreationRefusesTakenNamesAndOtherProfiles) {
    savedFilter(QStringLiteral("f"));
    log_.clear();
    EXPECT_EQ(manager_->createFilterWithName(QStringLiteral("f"), me_), nullptr);
    EXPECT_EQ(
        manager_->createFilterWithName(QStringLiteral("g"), manager_->getUserProfile(QStringLiteral("bob"))),
        nullptr);
    EXPECT_EQ(manager_->createFilterWithName(QString(), me_), nullptr);
    // All three refusals are logged, though only the texts of the first two are compared.
    ASSERT_EQ(log_.lines().size(), 3);
    EXPECT_EQ(log_.lines()[0],
              error(kCreateFilter, QStringLiteral("There is already another filter named f")));
    EXPECT_EQ(log_.lines()[1],
              error(kCreateFilter, QStringLiteral("The profile bob is not a personal profile")));
}

TEST_F(PartnershipFiltersTest, LookupsDropOidsThatLeftTheProfileAndRewriteNonEmptyLists) {
    auto all = savedFilter(QStringLiteral("all"));
    auto second = savedFilter(QStringLiteral("second"));
    // Taken while the phone is still there, as the list to be cut down below.
    const QStringList before = oids(all);
    auto phone = me_->phones()[0];
    // Nothing touches the filters here; their lists go stale and are corrected by the next lookup.
    me_->removePhonesObject(phone);
    ASSERT_EQ(manager_->updateUserProfile(me_), PartnershipOK);

    auto cleaned = manager_->getFilterNamed(QStringLiteral("all"));
    QStringList expected = before;
    // The same index twice is right: once the phone at 1 is gone, its parameter moves from 2 to 1.
    // Ten ids become eight.
    expected.removeAt(1); // the phone
    expected.removeAt(1); // and its parameter
    EXPECT_EQ(oids(cleaned), expected);
    // Each lookup re-saves what it cleans, which moves it to the end: "all" went last above, then the
    // pass over [second, all] moves each to the end in turn.
    EXPECT_EQ(manager_->getFilters(), (QList{second, cleaned}));

    // An empty list stays as it is.
    auto empty = manager_->createFilterWithName(QStringLiteral("empty"), me_);
    empty->setOids(platform::Plist::toBinary(QVariant(QVariantList())));
    ASSERT_EQ(manager_->updateFilter(empty), PartnershipOK);
    manager_->getFilters();
    // The new filter was saved last and so stood at the end. The pass moves the others behind it
    // but does not save an empty list again, so it must no longer be last.
    EXPECT_NE(manager_->getFilters().last(), empty);
    restart();
    // The shortened list was written by the lookup itself, as the test makes no update of this
    // filter after the change.
    EXPECT_EQ(oids(manager_->getFilterNamed(QStringLiteral("all"))), expected);
}

TEST_F(PartnershipFiltersTest, UpdateRefusesOidsOfObjectsThatAreGone) {
    // Made while the web address still belongs to the profile, so the list holds an id that is
    // gone by the time of the update.
    auto filter = manager_->createFilterWithName(QStringLiteral("f"), me_);
    auto web = me_->webAddresses()[0];
    me_->removeWebAddressesObject(web);
    ASSERT_EQ(manager_->updateUserProfile(me_), PartnershipOK);
    log_.clear();
    EXPECT_EQ(manager_->updateFilter(filter), PartnershipInvalidArgument);
    EXPECT_EQ(log_.lines(),
              QStringList{error(kUpdateFilter,
                                QStringLiteral("Object %1 does not exist on the database").arg(web->oid()))});
    // A refused filter does not enter the cache.
    EXPECT_TRUE(manager_->getFilters().isEmpty());
    filter->setOids(QByteArray("not a list"));
    EXPECT_EQ(manager_->updateFilter(filter), PartnershipInvalidArgument);
    EXPECT_TRUE(
        log_.lines().last().startsWith(QStringLiteral("ERROR -[PartnershipManager updateFilter:] Error "
                                                      "loading oid array ")));
    // A missing list is refused just like an unreadable one, whereas an empty list is accepted, as
    // the test above shows.
    filter->setOids(std::nullopt);
    EXPECT_EQ(manager_->updateFilter(filter), PartnershipInvalidArgument);
}

TEST_F(PartnershipFiltersTest, EachPartnerHasOneFilterFoundByItsExactIdAndName) {
    savedFilter(QStringLiteral("first"));
    // A filter named with a bare star would, as a pattern, match "first" too, so each lookup below
    // tells exact matching from wildcards on both the name and the partner's id.
    savedFilter(QStringLiteral("*"));
    EXPECT_EQ(manager_->setFilter(QStringLiteral("first"), QStringLiteral("bob")), PartnershipOK);
    EXPECT_EQ(manager_->setFilter(QStringLiteral("*"), QStringLiteral("b*")), PartnershipOK);
    EXPECT_EQ(manager_->setFilter(QStringLiteral("*"), QStringLiteral("b*")),
              PartnershipOK); // replaces its link
    // Three assignments to two partners leave two links, because the repeated one took the place
    // of its predecessor.
    EXPECT_EQ(stored<PartnerAndFilter>(), 2);
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("bob"))->name(), QStringLiteral("first"));
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("b*"))->name(), QStringLiteral("*"));

    // Takes its own link along and leaves bob's alone; a match by pattern would have removed both
    // filters.
    EXPECT_TRUE(manager_->deleteFilterNamed(QStringLiteral("*")));
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("b*")), nullptr);
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("bob"))->name(), QStringLiteral("first"));
    restart();
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("bob"))->name(), QStringLiteral("first"));
    EXPECT_EQ(stored<PartnerAndFilter>(), 1);

    log_.clear();
    EXPECT_EQ(manager_->setFilter(QStringLiteral("nope"), QStringLiteral("bob")), PartnershipInvalidArgument);
    EXPECT_EQ(manager_->setFilter(QStringLiteral("first"), QStringLiteral("ghost")),
              PartnershipInvalidArgument);
    EXPECT_EQ(manager_->setFilter(QString(), QStringLiteral("bob")), PartnershipInvalidArgument);
    // Three calls were refused but two lines are expected: the null name is turned down without a
    // log entry.
    EXPECT_EQ(log_.lines(),
              (QStringList{
                  QStringLiteral("ERROR -[PartnershipManager setFilter:forPartner:] Filter with name nope "
                                 "does not exist"),
                  QStringLiteral("ERROR -[PartnershipManager setFilter:forPartner:] User with id ghost does "
                                 "not exist")}));
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("ghost")), nullptr);
    // An existing user without an assigned filter gives the same null as an unknown one.
    EXPECT_EQ(manager_->getFilterForPartner(QStringLiteral("me")), nullptr);
    EXPECT_FALSE(manager_->deleteFilterNamed(QStringLiteral("nope")));
}

TEST_F(PartnershipFiltersTest, DeletingAPartnerTakesItsLinkAlong) {
    savedFilter(QStringLiteral("f"));
    ASSERT_EQ(manager_->setFilter(QStringLiteral("f"), QStringLiteral("bob")), PartnershipOK);
    EXPECT_TRUE(manager_->deleteUserProfile(QStringLiteral("bob")));
    restart();
    EXPECT_EQ(stored<PartnerAndFilter>(), 0);
    // The link goes with either end, but the filter itself stays when the partner is deleted.
    EXPECT_TRUE(manager_->getFilterNamed(QStringLiteral("f")));
}

} // namespace
