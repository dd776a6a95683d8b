/*
 * Takes groups, their item trees and their memberships through creation, update, lookup and
 * deletion. Creating an object does not yet make it known to the manager; the matching update call
 * checks it, saves it and also sweeps away objects that hang on nothing. Memberships tie a user to
 * a group and need both to be saved beforehand, and saving a profile enters its user into the
 * group "Contacts", which several counts below include. Checks after restart() speak for the file,
 * the others for the manager's cache.
 */
#include "tests/partnership/PartnershipFixture.h"

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

using PartnershipGroupsTest = PartnershipFixture;

constexpr auto kCreateGroup = "-[PartnershipManager createGroupContainerForGroupID:]";
constexpr auto kCreateMembership = "-[PartnershipManager createGroupMembershipFromUserID:toGroupID:]";

TEST_F(PartnershipGroupsTest, GroupCreationRefusesBadAndTakenIdsButOnlyCachedOnesCount) {
    EXPECT_EQ(manager_->createGroupContainerForGroupID(QStringLiteral("a#b")), nullptr);
    EXPECT_EQ(manager_->createGroupContainerForGroupID(QString()), nullptr);
    EXPECT_EQ(log_.lines(),
              QStringList(2, error(kCreateGroup, QStringLiteral("Invalid parameter when creating "
                                                                "GroupContainer object"))));
    log_.clear();
    // Refused like the ids above, but without a log line.
    EXPECT_EQ(manager_->createGroupContainerForGroupID(QStringLiteral("Contacts")), nullptr);
    EXPECT_TRUE(log_.lines().isEmpty());
    auto first = manager_->createGroupContainerForGroupID(QStringLiteral("g1"));
    // The first group has not been saved, so its id still counts as free and a second, separate
    // object is made. After updateGroup() the same call gives null.
    auto second = manager_->createGroupContainerForGroupID(QStringLiteral("g1"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // The title starts out empty and not null; an update accepts the former and refuses the
    // latter.
    EXPECT_EQ(first->title(), QStringLiteral(""));
    EXPECT_EQ(manager_->updateGroup(first), PartnershipOK);
    EXPECT_EQ(manager_->createGroupContainerForGroupID(QStringLiteral("g1")), nullptr);
}

TEST_F(PartnershipGroupsTest, ItemTreesAreCheckedSavedAndSweptWhenUnlinked) {
    auto group = manager_->createGroupContainerForGroupID(QStringLiteral("g1"));
    auto root = manager_->createGroupItemForGroupID(QStringLiteral("g1"));
    auto child = manager_->createGroupItemForGroupID(QStringLiteral("g1"));
    // Carries the id of another group two levels below the root, so the check finds it only if it
    // walks the whole tree.
    auto grandchild = manager_->createGroupItemForGroupID(QStringLiteral("g2"));
    auto loose = manager_->createGroupItemForGroupID(QStringLiteral("g1"));
    child->setParentItem(root);
    root->addChildItemsObject(child);
    // Set from the child's side alone; the parent's set of children follows by itself.
    grandchild->setParentItem(child);
    group->setRootItemId(root->oid());
    EXPECT_EQ(manager_->updateGroup(group), PartnershipOwnershipFailed); // grandchild of another group
    grandchild->setOid(manager_->generateSubobjectID(QStringLiteral("g1")));
    // The tree is in order by now, so this refusal comes from the root id the group names, which
    // belongs to another group.
    group->setRootItemId(manager_->generateSubobjectID(QStringLiteral("g2")));
    EXPECT_EQ(manager_->updateGroup(group), PartnershipOwnershipFailed); // root id of another group
    group->setRootItemId(root->oid());
    // With the tree and the root id both right, the null title is the one thing left to refuse.
    group->setTitle(QString());
    EXPECT_EQ(manager_->updateGroup(group), PartnershipInvalidArgument);
    group->setTitle(QStringLiteral("Team"));
    EXPECT_EQ(manager_->updateGroup(group), PartnershipOK);
    // Has the right group id but no parent, and no group names it as its root, so the successful
    // update removes it.
    EXPECT_TRUE(loose->isDeleted());

    restart();
    auto back = manager_->getGroupRootItem(manager_->getGroup(QStringLiteral("g1"))->rootItemId());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->childItems().size(), 1);
    ASSERT_EQ(back->childItems()[0]->childItems().size(), 1);
    EXPECT_EQ(back->childItems()[0]->childItems()[0]->oid(), grandchild->oid());
    // Root, child and grandchild; the loose item is gone from the file as well.
    EXPECT_EQ(stored<GroupItem>(), 3);

    // The tree of a deleted group goes with the next sweep, subtree and all.
    manager_->deleteGroup(QStringLiteral("g1"));
    // Saving any group sets off the sweep, even one that has nothing to do with the deleted tree.
    savedGroup(QStringLiteral("g3"));
    EXPECT_EQ(stored<GroupItem>(), 0);
}

TEST_F(PartnershipGroupsTest, AGroupWithoutTreeSkipsTheCheck) {
    auto group = manager_->createGroupContainerForGroupID(QStringLiteral("g1"));
    // An empty root id means that the group has no tree, so the update has nothing to walk.
    EXPECT_EQ(group->rootItemId(), QStringLiteral(""));
    EXPECT_EQ(manager_->updateGroup(group), PartnershipOK);
}

TEST_F(PartnershipGroupsTest, MembershipsNeedCachedUsersAndGroupsAndCountTheirVersions) {
    savedGroup(QStringLiteral("g1"));
    // Created but not updated, so the manager does not know the user yet and the membership below
    // is refused.
    manager_->createUserProfileWithUserID(QStringLiteral("unsaved"));
    log_.clear();
    EXPECT_EQ(manager_->createGroupMembershipFromUserID(QStringLiteral("unsaved"), QStringLiteral("g1")),
              nullptr);
    savedProfile(QStringLiteral("alice"));
    EXPECT_EQ(manager_->createGroupMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("nope")),
              nullptr);
    // Looks for single lines because saving the profile between the two refusals may log some of
    // its own.
    EXPECT_TRUE(
        log_.contains(error(kCreateMembership, QStringLiteral("User with ID unsaved does not exist"))));
    EXPECT_TRUE(log_.contains(error(kCreateMembership, QStringLiteral("Group with ID nope does not exist"))));

    auto membership =
        manager_->createGroupMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("g1"));
    EXPECT_EQ(membership->oid(), QStringLiteral("alice_g1"));
    // Creation dates are seconds since the epoch; the margin of 5 allows for time passing during
    // the test.
    EXPECT_NEAR(*membership->creationDate(), QDateTime::currentSecsSinceEpoch(), 5);
    auto registration =
        manager_->createItemMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("g1"));
    EXPECT_TRUE(registration->oid().startsWith(QStringLiteral("alice_g1#")));
    // Made for the same user and group but not added to the membership, so that the sweep has
    // something to find.
    auto stray = manager_->createItemMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("g1"));
    membership->addRegistrationsObject(registration);
    // Each successful update adds one and hands the result to the registrations: 7 becomes 8, then
    // 9. The registration takes the membership's number and does not count its own.
    membership->setVersion(QStringLiteral("7"));
    EXPECT_EQ(manager_->updateMembership(membership), PartnershipOK);
    EXPECT_EQ(membership->version(), QStringLiteral("8"));
    EXPECT_EQ(registration->version(), QStringLiteral("8"));
    EXPECT_TRUE(stray->isDeleted()); // swept: no parent
    EXPECT_EQ(manager_->updateMembership(membership), PartnershipOK);
    EXPECT_EQ(registration->version(), QStringLiteral("9"));
    membership->setUserId(QString());
    EXPECT_EQ(manager_->updateMembership(membership), PartnershipInvalidArgument);
    // Puts back the id that the refused update complained about. After the restart the version is
    // still 9, so that update stored no new number.
    membership->setUserId(QStringLiteral("alice"));

    restart();
    auto back = manager_->getMembershipFromUser(QStringLiteral("alice"), QStringLiteral("g1"));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->registrations().size(), 1);
    EXPECT_EQ(back->registrations()[0]->version(), QStringLiteral("9"));
    // This check takes patterns: "ali*" fits "alice" and "g?" fits "g1". Without the star, "ali"
    // has to match the whole id and does not.
    EXPECT_TRUE(manager_->checkMembershipExistsBetweenUser(QStringLiteral("ali*"), QStringLiteral("g?")));
    EXPECT_FALSE(manager_->checkMembershipExistsBetweenUser(QStringLiteral("ali"), QStringLiteral("g1")));
}

TEST_F(PartnershipGroupsTest, VersionsThatAreNotNumbersCountFromZero) {
    savedGroup(QStringLiteral("g1"));
    savedProfile(QStringLiteral("alice"));
    auto membership =
        manager_->createGroupMembershipFromUserID(QStringLiteral("alice"), QStringLiteral("g1"));
    // The leading digits count and the rest is ignored, so "12abc" is 12 and becomes 13, while
    // null and "x7" have none and start from 0. The largest 32-bit integer stays as it is, where
    // adding one would overflow.
    const struct {
        QString before;
        QString after;
    } cases[] = {{QString(), QStringLiteral("1")},
                 {QStringLiteral("x7"), QStringLiteral("1")},
                 {QStringLiteral("12abc"), QStringLiteral("13")},
                 {QStringLiteral("2147483647"), QStringLiteral("2147483647")}};
    for (const auto& c : cases) {
        membership->setVersion(c.before);
        EXPECT_EQ(manager_->updateMembership(membership), PartnershipOK);
        EXPECT_EQ(membership->version(), c.after) << c.before.toStdString();
    }
}

TEST_F(PartnershipGroupsTest, TheLastMemberLeavingDeletesTheGroupAndDeletingAGroupDeletesItsMemberships) {
    savedGroup(QStringLiteral("solo"));
    savedGroup(QStringLiteral("team"));
    for (const char* user : {"a", "b", "c"}) {
        savedProfile(QString::fromLatin1(user));
        savedMembership(QString::fromLatin1(user), QStringLiteral("team"));
    }
    // This user is the sole member of the group, so the deletion that follows leaves it empty.
    savedMembership(QStringLiteral("a"), QStringLiteral("solo"));
    EXPECT_TRUE(manager_->deleteMembershipFromUser(QStringLiteral("a"), QStringLiteral("solo")));
    EXPECT_EQ(manager_->getGroup(QStringLiteral("solo")), nullptr);

    log_.clear();
    // Deleting a group removes its memberships, and removing a last membership deletes its group,
    // so the two rules meet here. The loop below checks that no ERROR line results from it.
    EXPECT_TRUE(manager_->deleteGroup(QStringLiteral("team")));
    EXPECT_TRUE(manager_->getGroupMembershipsForGroup(QStringLiteral("team")).isEmpty());
    for (const QString& line : log_.lines()) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("ERROR"))) << line.toStdString();
    }
    // The second attempt finds no group, which also shows that the first removed it from the
    // cache.
    EXPECT_FALSE(manager_->deleteGroup(QStringLiteral("team")));
    EXPECT_TRUE(
        log_.lines().last().endsWith(QStringLiteral("Error removing group team, group does not exist")));
    restart();
    EXPECT_EQ(stored<GroupMembership>(), 3); // each user's membership in "Contacts"
    EXPECT_EQ(manager_->getGroup(QStringLiteral("team")), nullptr);

    // "Contacts" too goes with its last member.
    for (const char* user : {"a", "b", "c"}) {
        // The return value is left unchecked; what counts is that the group is gone after the
        // third user.
        manager_->deleteMembershipFromUser(QString::fromLatin1(user), QStringLiteral("Contacts"));
    }
    EXPECT_FALSE(manager_->hasContacts());
    // Fails because the membership was removed in the loop, and the log names the missing link.
    EXPECT_FALSE(manager_->deleteMembershipFromUser(QStringLiteral("a"), QStringLiteral("Contacts")));
    EXPECT_TRUE(log_.lines().last().endsWith(
        QStringLiteral("Membership between user a and group Contacts was not found")));
}

TEST_F(PartnershipGroupsTest, MembersAndPartnersOfAGroup) {
    savedProfile(QStringLiteral("me"));
    savedProfile(QStringLiteral("bob"));
    ASSERT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    savedGroup(QStringLiteral("mine"));
    savedMembership(QStringLiteral("me"), QStringLiteral("mine"));

    // Nobody was added to "Contacts" by hand: saving the two profiles did it, in that order.
    EXPECT_EQ(manager_->getMembersOfGroup(QStringLiteral("Contacts")),
              (QStringList{QStringLiteral("me"), QStringLiteral("bob")}));
    // The partner lists leave out the user whose id was set as the personal one.
    EXPECT_EQ(manager_->getPartnerIDsInGroup(QStringLiteral("Contacts")), QStringList{QStringLiteral("bob")});
    const auto partners = manager_->getPartnersInGroup(QStringLiteral("Contacts"));
    ASSERT_TRUE(partners);
    EXPECT_EQ(*partners, QList{manager_->getUserProfile(QStringLiteral("bob"))});
    // The personal user is the sole member, so the list is there but empty. An unknown group gives
    // no value at all, which the next checks tell apart.
    EXPECT_EQ(manager_->getPartnerIDsInGroup(QStringLiteral("mine")), QStringList());
    EXPECT_FALSE(manager_->getPartnerIDsInGroup(QStringLiteral("nope")));
    EXPECT_FALSE(manager_->getMembersOfGroup(QStringLiteral("nope")));
    // Unlike the lookups above, this one answers an unknown group with a plain empty list.
    EXPECT_TRUE(manager_->getGroupMembershipsForGroup(QStringLiteral("nope")).isEmpty());
    // The two are "mine" and "Contacts".
    EXPECT_EQ(manager_->getUserGroups(QStringLiteral("me"))->size(), 2);
    EXPECT_FALSE(manager_->getUserGroups(QStringLiteral("nobody")));
}

} // namespace
