// Groups, their item trees and the memberships of users in them.
#include "partnership/PartnershipManager.h"
#include "partnership/PartnershipManagerSupport.h"
#include "partnership/TextNumber.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/ItemMembership.h"
#include "partnership/model/UserProfile.h"

#include <QDateTime>
#include <QSet>

namespace tavmesh {

namespace {

constexpr auto kCreateGroupFunction = "-[PartnershipManager createGroupContainerForGroupID:]";
constexpr auto kCreateItemFunction = "-[PartnershipManager createGroupItemForGroupID:]";
constexpr auto kCreateMembershipFunction = "-[PartnershipManager createGroupMembershipFromUserID:toGroupID:]";
constexpr auto kCreateItemMembershipFunction =
    "-[PartnershipManager createItemMembershipFromUserID:toGroupID:]";
constexpr auto kUpdateGroupFunction = "-[PartnershipManager updateGroup:]";
constexpr auto kDeleteGroupFunction = "-[PartnershipManager deleteGroup:]";
constexpr auto kUpdateMembershipFunction = "-[PartnershipManager updateMembership:]";
constexpr auto kGetMembershipFunction = "-[PartnershipManager getMembershipFromUser:toGroup:]";
constexpr auto kDeleteMembershipFunction = "-[PartnershipManager deleteMembershipFromUser:toGroup:]";
constexpr auto kCleanGroupItemsFunction = "-[PartnershipManager(private) cleanGroupItems]";
constexpr auto kCleanItemMembershipsFunction = "-[PartnershipManager(private) cleanItemMemberships]";

// Seconds since 1970, fraction dropped, computed in 64 bits and kept in the 32 the store holds.
qint32 nowSeconds() {
    // Whole-number division drops the milliseconds: 1700000000999 becomes 1700000000.
    return TextNumber::saturated(QDateTime::currentMSecsSinceEpoch() / 1000);
}

template <class T>
void removeSame(std::optional<QList<std::shared_ptr<T>>>& cache, const std::shared_ptr<T>& object) {
    if (cache) {
        // Compares pointers, not oids, so the caller must pass the very object the cache holds, as
        // getGroup() and getMembershipFromUser() return it. At most one entry is removed.
        cache->removeOne(object);
    }
}

} // namespace

// Looks in the cache, so the answer is false while the groups are not loaded.
bool PartnershipManager::hasContacts() const {
    return getGroup(QString::fromLatin1(kContactsGroupID)) != nullptr;
}

// Creates the group and then joins the cached users to it. It stops at the first user that fails;
// the users joined before that stay joined.
bool PartnershipManager::createContacts() {
    const auto contacts = createGroupContainerForGroupID(QString::fromLatin1(kContactsGroupID));
    // The group has to be updated first, because this puts it in the cache, and canJoin() refuses
    // memberships in a group it cannot find there.
    if (!contacts || updateGroup(contacts) != PartnershipOK) {
        return false;
    }
    const List<UserProfile> users = users_.value_or(List<UserProfile>());
    for (const auto& profile : users) {
        const auto groups = getUserGroups(profile->oid());
        // Membership rows naming this group may already exist, for example when the group row
        // alone was missing. Those users are skipped, so their membership is not created again.
        if (groups && std::any_of(groups->begin(), groups->end(),
                                  [&](const auto& g) { return g->oid() == contacts->oid(); })) {
            continue;
        }
        const auto membership = createGroupMembershipFromUserID(profile->oid(), contacts->oid());
        if (!membership || updateMembership(membership) != PartnershipOK) {
            return false;
        }
    }
    return true;
}

// Returns an unsaved group that lookups do not see until updateGroup() caches it. An id already in
// use gives null without a log line, so null does not by itself mean the id was invalid.
std::shared_ptr<GroupContainer> PartnershipManager::createGroupContainerForGroupID(const QString& groupID) {
    if (!isValidID(groupID)) {
        log()->errorMessage(QStringLiteral("Invalid parameter when creating GroupContainer object"),
                            kCreateGroupFunction);
        return nullptr;
    }
    if ((groupID == QLatin1String(kContactsGroupID) && hasContacts()) || getGroup(groupID)) {
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto group = context != nullptr ? context->insert<GroupContainer>() : nullptr;
    if (group) {
        group->setOid(groupID);
        group->setVersion(QStringLiteral("0"));
        // Title and root item id are set to empty rather than left null, because updateGroup()
        // rejects null in either. An empty root id means the group has no item tree.
        group->setTitle(QStringLiteral(""));
        group->setRootItemId(QStringLiteral(""));
    }
    return group;
}

// The item starts out attached to nothing. Give it a parent or make it a group's root item before
// the next successful updateGroup(), whose cleanup deletes parentless items that no group names as
// root. The group itself is not looked up here.
std::shared_ptr<GroupItem> PartnershipManager::createGroupItemForGroupID(const QString& groupID) {
    if (!isValidID(groupID)) {
        log()->errorMessage(QStringLiteral("Invalid parameter when creating GroupItem object"),
                            kCreateItemFunction);
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto item = context != nullptr ? context->insert<GroupItem>() : nullptr;
    if (item) {
        item->setOid(generateSubobjectID(groupID));
        item->setVersion(QStringLiteral("0"));
        item->setItemTitle(QStringLiteral(""));
        item->setItemName(QStringLiteral(""));
        item->setItemDescr(QStringLiteral(""));
        item->setStartDate(0);
        item->setEndDate(0);
    }
    return item;
}

bool PartnershipManager::canJoin(const QString& userID, const QString& groupID, const char* entity,
                                 const char* function) const {
    // Ids are validated before the lookups, so a malformed id is logged as an invalid parameter
    // and not as a missing user or group.
    if (!isValidID(groupID) || !isValidID(userID)) {
        log()->errorMessage(
            QStringLiteral("Invalid parameter when creating %1 object").arg(QLatin1String(entity)), function);
        return false;
    }
    if (!getUserProfile(userID)) {
        log()->errorMessage(QStringLiteral("User with ID %1 does not exist").arg(userID), function);
        return false;
    }
    if (!getGroup(groupID)) {
        log()->errorMessage(QStringLiteral("Group with ID %1 does not exist").arg(groupID), function);
        return false;
    }
    return true;
}

std::shared_ptr<GroupMembership> PartnershipManager::createGroupMembershipFromUserID(const QString& userID,
                                                                                     const QString& groupID) {
    if (!canJoin(userID, groupID, "GroupMembership", kCreateMembershipFunction)) {
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto membership = context != nullptr ? context->insert<GroupMembership>() : nullptr;
    if (membership) {
        // The oid is derived from both ids, for example "alice_Contacts", so joining the same pair
        // again yields the same oid and updateMembership() replaces the cached entry rather than
        // adding one.
        membership->setOid(userID + QLatin1Char('_') + groupID);
        // updateMembership() raises the version before saving, so a new membership is first
        // written through it as "1".
        membership->setVersion(QStringLiteral("0"));
        membership->setCreationDate(nowSeconds());
        membership->setUserId(userID);
        membership->setGroupId(groupID);
    }
    return membership;
}

// The result has no parent yet. It must be attached to a membership before the next successful
// updateMembership(), because the cleanup there removes item memberships without a parent.
std::shared_ptr<ItemMembership> PartnershipManager::createItemMembershipFromUserID(const QString& userID,
                                                                                   const QString& groupID) {
    if (!canJoin(userID, groupID, "ItemMembership", kCreateItemMembershipFunction)) {
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto registration = context != nullptr ? context->insert<ItemMembership>() : nullptr;
    if (registration) {
        registration->setOid(generateMembershipIDForUser(userID, groupID));
        registration->setVersion(QStringLiteral("0"));
        registration->setCreationDate(nowSeconds());
        registration->setGroupItemId(QStringLiteral(""));
    }
    return registration;
}

// Queries the store, as items have no cache. Null covers both no match and a failed fetch.
std::shared_ptr<GroupItem> PartnershipManager::getGroupRootItem(const QString& itemID) {
    const auto found = fetchFrom<GroupItem>(managedObjectContext(),
                                            [&](const GroupItem& i) { return like(i.oid(), itemID); });
    return found && !found->isEmpty() ? found->first() : nullptr;
}

int PartnershipManager::updateGroup(const std::shared_ptr<GroupContainer>& group) {
    if (!group || group->title().isNull() || group->rootItemId().isNull()) {
        return PartnershipInvalidArgument;
    }
    // An empty root id skips the ownership check, since a group without a tree has no root to
    // verify.
    if (!group->rootItemId().isEmpty() &&
        !verifyIDsOfGroupItem(getGroupRootItem(group->rootItemId()), group)) {
        return PartnershipOwnershipFailed;
    }
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2").arg(error, group->description()),
                            kUpdateGroupFunction);
        return PartnershipSaveFailed;
    }
    if (groups_) {
        // The cache changes only once the save has succeeded, and the group moves to the end. Pass
        // a pointer of your own, not a reference to an element of getGroups(), because the removal
        // would destroy that element before it is appended.
        groups_->removeIf([&](const auto& g) { return g->oid() == group->oid(); });
        groups_->append(group);
    }
    // Must follow the cache update: the cleanup takes the root ids from the cached groups, so a
    // root item just assigned to this group would otherwise be deleted as unclaimed.
    cleanGroupItems();
    return PartnershipOK;
}

bool PartnershipManager::deleteGroup(const QString& groupID) {
    const auto group = getGroup(groupID);
    if (!group) {
        log()->errorMessage(QStringLiteral("Error removing group %1, group does not exist").arg(groupID),
                            kDeleteGroupFunction);
        return false;
    }
    managedObjectContext()->deleteObject(*group);
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error deleting group %1").arg(groupID), kDeleteGroupFunction);
        return false;
    }
    // The group leaves the cache before its memberships are deleted. deleteMembershipFromUser()
    // then gets no member list for it, and so does not call deleteGroup() again when the last
    // member goes.
    removeSame(groups_, group);
    // The loop runs over a separate list, so the deletions can shrink memberships_ without
    // disturbing it.
    for (const auto& membership : getGroupMembershipsForGroup(groupID)) {
        deleteMembershipFromUser(membership->userId(), membership->groupId());
    }
    return true;
}

// An unknown user gives no result, while a known user without groups gives an empty list.
// Memberships naming a group that is not cached are skipped.
std::optional<PartnershipManager::List<GroupContainer>>
PartnershipManager::getUserGroups(const QString& userID) const {
    if (!getUserProfile(userID)) {
        return std::nullopt;
    }
    List<GroupContainer> groups;
    for (const auto& membership : getUserMembershipsForUser(userID)) {
        if (auto group = getGroup(membership->groupId())) {
            groups.append(group);
        }
    }
    return groups;
}

int PartnershipManager::updateMembership(const std::shared_ptr<GroupMembership>& membership) {
    if (!membership || membership->groupId().isNull() || !membership->creationDate() ||
        membership->userId().isNull()) {
        return PartnershipInvalidArgument;
    }
    if (memberships_) {
        // Entries are matched by oid and replaced in place, so a known membership keeps its
        // position. This happens before the save, unlike in updateGroup().
        auto same = std::find_if(memberships_->begin(), memberships_->end(),
                                 [&](const auto& m) { return m->oid() == membership->oid(); });
        if (same != memberships_->end()) {
            *same = membership;
        } else {
            memberships_->append(membership);
        }
    }
    // The version is a number kept as text, so "4" becomes "5". The addition is done in 64 bits so
    // that 2147483647 + 1 does not overflow before the result is brought back into range.
    const QString version = QString::number(TextNumber::saturated(
        TextNumber::saturated(TextNumber::leadingInteger(membership->version())) + qint64(1)));
    membership->setVersion(version);
    // The item memberships hanging from this membership take the same version, so they stay in
    // step with it.
    updateSet(membership->registrations(), version);
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2").arg(error, membership->description()),
                            kUpdateMembershipFunction);
        return PartnershipSaveFailed;
    }
    // Comes after the save, so a rejected or failed update does not trigger the removal of
    // orphans.
    cleanItemMemberships();
    return PartnershipOK;
}

std::shared_ptr<GroupMembership> PartnershipManager::getMembershipFromUser(const QString& userID,
                                                                           const QString& groupID) const {
    if (!isValidID(groupID) || !isValidID(userID)) {
        log()->errorMessage(QStringLiteral("Invalid parameter when looking up a GroupMembership object"),
                            kGetMembershipFunction);
        return nullptr;
    }
    // Asked once before the loop, so the two trace strings are not built for each entry when debug
    // logging is off.
    const bool tracing = log()->isEnabled(TavLogger::kLevelDebug);
    for (const auto& membership : memberships_.value_or(List<GroupMembership>())) {
        if (tracing) {
            log()->debugMessage(QStringLiteral("membership=%1").arg(membership->userId()),
                                kGetMembershipFunction);
            log()->debugMessage(QStringLiteral("groupID=%1").arg(membership->groupId()),
                                kGetMembershipFunction);
        }
        if (membership->userId() == userID && membership->groupId() == groupID) {
            return membership;
        }
    }
    return nullptr;
}

// Removing the last member removes the group as well. This applies to the Contacts group too,
// which loadEntities() creates again when it finds it missing.
bool PartnershipManager::deleteMembershipFromUser(const QString& userID, const QString& groupID) {
    const auto membership = getMembershipFromUser(userID, groupID);
    if (!membership) {
        log()->errorMessage(
            QStringLiteral("Membership between user %1 and group %2 was not found").arg(userID, groupID),
            kDeleteMembershipFunction);
        return false;
    }
    const QString keptGroupID = membership->groupId();
    // Must come before the members are counted, or the departing user would still be in the list
    // and the group would not be seen as empty.
    removeSame(memberships_, membership);
    managedObjectContext()->deleteObject(*membership);
    // With "a" as the only member, the list is now empty and the group is deleted. No list at all
    // means the group is already gone from the cache, as when deleteGroup() is the caller, and
    // nothing more is done.
    if (const auto members = getMembersOfGroup(keptGroupID); members && members->isEmpty()) {
        deleteGroup(keptGroupID);
    }
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error deleting membership"), kDeleteMembershipFunction);
        return false;
    }
    return true;
}

PartnershipManager::List<GroupMembership>
PartnershipManager::getGroupMembershipsForGroup(const QString& groupID) const {
    List<GroupMembership> found;
    for (const auto& m : memberships_.value_or(List<GroupMembership>())) {
        if (m->groupId() == groupID) {
            found.append(m);
        }
    }
    return found;
}

PartnershipManager::List<GroupMembership>
PartnershipManager::getUserMembershipsForUser(const QString& userID) const {
    List<GroupMembership> found;
    for (const auto& m : memberships_.value_or(List<GroupMembership>())) {
        if (m->userId() == userID) {
            found.append(m);
        }
    }
    return found;
}

// Keeps an unknown group (no result) apart from a group without members (empty list).
// deleteMembershipFromUser() relies on the difference to decide whether to delete the group.
std::optional<QStringList> PartnershipManager::getMembersOfGroup(const QString& groupID) const {
    if (!getGroup(groupID)) {
        return std::nullopt;
    }
    QStringList members;
    for (const auto& m : getGroupMembershipsForGroup(groupID)) {
        members << m->userId();
    }
    return members;
}

std::optional<QStringList> PartnershipManager::getPartnerIDsInGroup(const QString& groupID) const {
    auto members = getMembersOfGroup(groupID);
    // The id is removed only when a personal user is set; a null id compares equal to "" in Qt and
    // could remove an empty user id.
    if (members && !getPersonalID().isNull()) {
        members->removeAll(getPersonalID());
    }
    return members;
}

std::optional<PartnershipManager::List<UserProfile>>
PartnershipManager::getPartnersInGroup(const QString& groupID) const {
    const auto ids = getPartnerIDsInGroup(groupID);
    if (!ids) {
        return std::nullopt;
    }
    List<UserProfile> partners;
    for (const QString& id : *ids) {
        // Members without a cached profile are left out, so this list can be shorter than the one
        // from getPartnerIDsInGroup().
        if (auto profile = getUserProfile(id)) {
            partners.append(profile);
        }
    }
    return partners;
}

// Deletes top-level items that no cached group names as its root. With "g#1" as the one root id
// and "g#1" and "g#2" at the top level, "g#2" goes. Items with a parent are not examined here.
void PartnershipManager::cleanGroupItems() {
    const auto topLevel =
        fetchFrom<GroupItem>(managedObjectContext(), [](const GroupItem& i) { return !i.parentItem(); });
    if (!topLevel || topLevel->isEmpty()) {
        return;
    }
    // The empty id names no tree, so it keeps no item.
    QSet<QString> roots;
    for (const auto& g : getGroups()) {
        if (!g->rootItemId().isEmpty()) {
            roots.insert(g->rootItemId());
        }
    }
    for (const auto& item : *topLevel) {
        if (item->oid().isEmpty() || !roots.contains(item->oid())) {
            managedObjectContext()->deleteObject(*item);
        }
    }
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error deleting group item"), kCleanGroupItemsFunction);
    }
}

void PartnershipManager::cleanItemMemberships() {
    // An item membership belongs to a parent membership, and one without a parent counts as an
    // orphan.
    sweep<ItemMembership>([](const ItemMembership& m) { return !m.parent(); },
                          "Error deleting item membership", kCleanItemMembershipsFunction);
}

} // namespace tavmesh
