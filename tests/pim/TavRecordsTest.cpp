/*
 * Checks the rules TavContact and TavGroup keep for names, typed tables, ordering and membership.
 * A contact's phone numbers, email IDs and addresses are tables keyed by type, which do not exist
 * until something is added. A group holds a list of contacts that it tells apart by object, not by
 * name.
 */
#include "pim/TavContact.h"
#include "pim/TavGroup.h"

#include "tests/support/PimRecords.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::test::errorLine;
using tavmesh::test::namedContact;

namespace {

} // namespace

TEST(TavContactTest, NameJoinsOnlyTheNamesThereAre) {
    const struct {
        QString first, last, name;
    } cases[] = {
        {"Ann", "Lee", "Ann Lee"}, {"Ann", "", "Ann"}, {"Ann", QString(), "Ann"},
        {QString(), "Lee", "Lee"}, {"", "Lee", "Lee"}, {QString(), QString(), QString()},
    };
    for (const auto& c : cases) {
        const QString name = namedContact(c.first, c.last)->name();
        EXPECT_EQ(name, c.name) << c.first.toStdString() << "|" << c.last.toStdString();
        // QString counts a null and an empty string as equal, so the comparison above cannot tell
        // them apart. With no names at all the result has to be null.
        EXPECT_EQ(name.isNull(), c.name.isNull());
    }
}

TEST(TavContactTest, TablesAppearWithTheirFirstEntryAndHoldOnePerType) {
    TavContact c(QStringLiteral("7"));
    EXPECT_EQ(c.uid(), "7");
    EXPECT_FALSE(c.addPhoneNumber(QStringLiteral(""), TavContact::kPhoneMain));
    EXPECT_FALSE(c.addEmailID(QString(), TavContact::kHome));
    EXPECT_FALSE(c.addAddress(nullptr, TavContact::kHome));
    // The refused additions above must not have created a table either.
    EXPECT_FALSE(c.phoneNumbers());
    EXPECT_FALSE(c.emailIDs());
    EXPECT_FALSE(c.addresses());
    c.removePhoneNumber(QStringLiteral("x"), 0); // nothing there: no error

    EXPECT_TRUE(c.addPhoneNumber(QStringLiteral("1"), TavContact::kPhoneMobile));
    EXPECT_TRUE(c.addPhoneNumber(QStringLiteral("2"), TavContact::kPhoneMobile));
    EXPECT_TRUE(c.addPhoneNumber(QStringLiteral("3"), TavContact::kPhonePager));
    // The type is the key, so "2" replaced "1" under the mobile type, key 1, while the pager
    // number has its own key 4.
    EXPECT_EQ(*c.phoneNumbers(), (TavContact::TextTable{{1, "2"}, {4, "3"}}));
    // The value given to a removal is not looked at.
    c.removePhoneNumber(QStringLiteral("not this"), TavContact::kPhoneMobile);
    EXPECT_EQ(*c.phoneNumbers(), (TavContact::TextTable{{4, "3"}}));

    EXPECT_TRUE(c.addAddress(std::make_shared<TavAddress>(), TavContact::kWork));
    EXPECT_EQ(c.addresses()->size(), 1);
    c.removeAddress(nullptr, TavContact::kWork);
    // Removing the last entry leaves an empty table, not a missing one, so it can still be
    // dereferenced here.
    EXPECT_TRUE(c.addresses()->isEmpty());
}

TEST(TavContactTest, CompareOrdersByNameAndANamelessContactEqualsAny) {
    const auto ann = namedContact("Ann", "Lee");
    const auto bob = namedContact("Bob", QString());
    const auto lowerAnn = namedContact("ann", "Lee");
    const auto nameless = namedContact(QString(), QString());
    EXPECT_EQ(ann->compare(*bob), -1);
    EXPECT_EQ(bob->compare(*ann), 1);
    EXPECT_EQ(ann->compare(*namedContact("Ann", "Lee")), 0);
    // Case counts: "A" (65) sorts before "a" (97).
    EXPECT_EQ(ann->compare(*lowerAnn), -1);
    // The side matters: a nameless contact asked to compare answers 0, but a named one compared
    // with it answers 1.
    EXPECT_EQ(nameless->compare(*ann), 0);
    EXPECT_EQ(ann->compare(*nameless), 1);
}

TEST(TavGroupTest, MembersMayRepeatAndRemovalTakesEveryOccurrenceOfThatContact) {
    TavGroup group(QStringLiteral("3"));
    EXPECT_EQ(group.uid(), "3");
    const auto ann = namedContact("Ann", QString());
    // Same name, different object: it must survive the removal of ann, which takes out both of
    // ann's entries.
    const auto twin = namedContact("Ann", QString());
    EXPECT_FALSE(group.addContact(nullptr));
    EXPECT_TRUE(group.addContact(ann));
    EXPECT_TRUE(group.addContact(twin));
    EXPECT_TRUE(group.addContact(ann));
    EXPECT_EQ(group.groupContacts().size(), 3);
    group.removeContact(ann);
    EXPECT_EQ(group.groupContacts(), TavGroup::Members{twin});

    // The list is copied in.
    TavGroup::Members list{ann};
    group.setGroupContacts(list);
    list.append(twin);
    EXPECT_EQ(group.groupContacts().size(), 1);
}
