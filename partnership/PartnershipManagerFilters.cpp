// Sharing filters: which of the personal profile's objects each partner may see.
#include "partnership/PartnershipManager.h"
#include "partnership/PartnershipManagerSupport.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/Filter.h"
#include "partnership/model/PartnerAndFilter.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "platform/Plist.h"

#include <QSet>

namespace tavmesh {

namespace {

constexpr auto kCreateFilterFunction = "-[PartnershipManager createFilterWithName:andObjectsInProfile:]";
constexpr auto kUpdateFilterFunction = "-[PartnershipManager updateFilter:]";
constexpr auto kSetFilterFunction = "-[PartnershipManager setFilter:forPartner:]";
constexpr auto kDeleteFilterFunction = "-[PartnershipManager deleteFilterNamed:]";
constexpr auto kCleanFilterFunction = "-[PartnershipManager(private) cleanFilter:]";

// The error pointer may be null, as cleanFilter() passes it when it has no use for the reason.
std::optional<QByteArray> toPlist(const QStringList& oids, QString* error) {
    return platform::Plist::toBinary(QVariant(oids), error);
}

// The links of one partner, found by its user id as it stands.
auto partnerIs(const QString& userID) {
    // The id is captured by value, because the returned predicate outlives the parameter
    // reference. A link without a partner does not match.
    return std::function<bool(const PartnerAndFilter&)>([userID](const PartnerAndFilter& link) {
        const auto partner = link.partner();
        return partner && partner->oid() == userID;
    });
}

} // namespace

// Reading is all or nothing: a list such as ["a", 5] gives no result rather than ["a"]. An absent
// list is an error, while a stored empty list is a valid result, and callers treat the two
// differently.
std::optional<QStringList> PartnershipManager::oidsOfFilter(const Filter& filter, QString* error) {
    const auto bytes = filter.oids();
    if (!bytes) {
        if (error != nullptr) {
            *error = QStringLiteral("The filter holds no oid list.");
        }
        return std::nullopt;
    }
    // The parser receives the same error pointer, so the reason for unreadable bytes comes from it
    // and is not overwritten here.
    const auto value = platform::Plist::parse(*bytes, error);
    if (!value) {
        return std::nullopt;
    }
    // The list is written from a QStringList but is expected back as a generic variant list, which
    // is why the element types are checked one by one below.
    if (value->typeId() != QMetaType::QVariantList) {
        if (error != nullptr) {
            *error = QStringLiteral("The oid list is not an array.");
        }
        return std::nullopt;
    }
    QStringList oids;
    for (const QVariant& item : value->toList()) {
        if (item.typeId() != QMetaType::QString) {
            if (error != nullptr) {
                *error = QStringLiteral("The oid list holds a value that is not a text.");
            }
            return std::nullopt;
        }
        oids << item.toString();
    }
    return oids;
}

// The object's own oid comes first, followed by those of its params. An object "p" with params "x"
// and "y" gives ["p", "x", "y"].
QStringList PartnershipManager::getOIDsForObject(const PersistentObject& object) const {
    QStringList oids{object.oid()};
    for (const auto& param : object.params()) {
        oids << param->oid();
    }
    return oids;
}

// This list is both the initial content of a new filter and the set that cleanFilter() keeps. A
// new kind of sub-object has to be added here, or its oids are dropped from filters at the next
// cleaning.
QStringList PartnershipManager::oidsOfProfile(const UserProfile& profile) const {
    QStringList oids = getOIDsForObject(profile);
    auto addAll = [&](const auto& objects) {
        for (const auto& o : objects) {
            oids << getOIDsForObject(*o);
        }
    };
    addAll(profile.phones());
    addAll(profile.webAddresses());
    addAll(profile.userDevices());
    addAll(profile.addresses());
    // Companies nest one level deeper than the other sub-objects, so their address, phones and web
    // addresses are gathered separately. The address may be absent.
    for (const auto& company : profile.userCompanies()) {
        oids << getOIDsForObject(*company);
        if (const auto address = company->address()) {
            oids << getOIDsForObject(*address);
        }
        addAll(company->phones());
        addAll(company->webAddresses());
    }
    return oids;
}

// Starts a filter that shares everything the personal profile owns; callers narrow the list
// afterwards. The result is neither saved nor cached here, so getFilterNamed() does not find it
// until updateFilter() succeeds.
std::shared_ptr<Filter>
PartnershipManager::createFilterWithName(const QString& name, const std::shared_ptr<UserProfile>& profile) {
    if (name.isNull() || !profile) {
        log()->errorMessage(QStringLiteral("A filter needs a name and a profile"), kCreateFilterFunction);
        return nullptr;
    }
    if (getFilterNamed(name)) {
        log()->errorMessage(QStringLiteral("There is already another filter named %1").arg(name),
                            kCreateFilterFunction);
        return nullptr;
    }
    if (!isPersonal(profile->oid())) {
        log()->errorMessage(QStringLiteral("The profile %1 is not a personal profile").arg(profile->oid()),
                            kCreateFilterFunction);
        return nullptr;
    }
    ObjectContext* context = managedObjectContext();
    auto filter = context != nullptr ? context->insert<Filter>() : nullptr;
    if (!filter) {
        return nullptr;
    }
    filter->setName(name);
    filter->setPersonalProfileId(profile->oid());
    QString error;
    if (const auto bytes = toPlist(oidsOfProfile(*profile), &error)) {
        filter->setOids(bytes);
    } else {
        // A serialization failure is only logged and the filter is still returned, without an oid
        // list having been set on it.
        log()->debugMessage(QStringLiteral("Error serializing array %1").arg(error), kCreateFilterFunction);
    }
    return filter;
}

// Checks that the listed oids exist before saving, so one unknown oid rejects the whole update and
// leaves the cache untouched. An empty list passes, since there is nothing to look up.
int PartnershipManager::updateFilter(const std::shared_ptr<Filter>& filter) {
    if (!filter || !filter->oids()) {
        return PartnershipInvalidArgument;
    }
    QString error;
    const auto oids = oidsOfFilter(*filter, &error);
    if (!oids) {
        log()->errorMessage(QStringLiteral("Error loading oid array %1").arg(error), kUpdateFilterFunction);
        return PartnershipInvalidArgument;
    }
    ObjectContext* context = managedObjectContext();
    for (const QString& oid : *oids) {
        const auto found = fetchFrom<BasicPersistentObject>(
            context, [&](const BasicPersistentObject& o) { return like(o.oid(), oid); });
        // A lookup that fails in the store counts as found.
        if (found && found->isEmpty()) {
            log()->errorMessage(QStringLiteral("Object %1 does not exist on the database").arg(oid),
                                kUpdateFilterFunction);
            return PartnershipInvalidArgument;
        }
    }
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2").arg(error, filter->name()),
                            kUpdateFilterFunction);
        return PartnershipSaveFailed;
    }
    if (filters_) {
        // Filters are keyed by name in the cache, and the updated one moves to the end. The
        // caller's pointer must not be a reference to an element of filters_: removal would
        // destroy it before the append. The callers in this class pass copies they hold
        // themselves.
        filters_->removeIf([&](const auto& f) { return f->name() == filter->name(); });
        filters_->append(filter);
    }
    return PartnershipOK;
}

// Replaces the partner's link rather than adding to it. If "bob" is linked to "Work", setting
// "Home" deletes that link and inserts a new one, and a single save writes both changes.
int PartnershipManager::setFilter(const QString& filterName, const QString& partnerID) {
    if (filterName.isNull() || partnerID.isNull()) {
        return PartnershipInvalidArgument;
    }
    const auto filter = getFilterNamed(filterName);
    if (!filter) {
        log()->errorMessage(QStringLiteral("Filter with name %1 does not exist").arg(filterName),
                            kSetFilterFunction);
        return PartnershipInvalidArgument;
    }
    // The partner must be a cached profile, and this is checked before the old link is deleted, so
    // an unknown id leaves existing links alone.
    const auto partner = getUserProfile(partnerID);
    if (!partner) {
        log()->errorMessage(QStringLiteral("User with id %1 does not exist").arg(partnerID),
                            kSetFilterFunction);
        return PartnershipInvalidArgument;
    }
    ObjectContext* context = managedObjectContext();
    if (const auto links = fetchFrom<PartnerAndFilter>(context, partnerIs(partnerID));
        links && !links->isEmpty()) {
        context->deleteObject(*links->first());
    }
    const auto link = context->insert<PartnerAndFilter>();
    if (!link) {
        return PartnershipSaveFailed;
    }
    link->setFilter(filter);
    link->setPartner(partner);
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2").arg(error, filter->name()),
                            kSetFilterFunction);
        return PartnershipSaveFailed;
    }
    return PartnershipOK;
}

// Brings the cached filters up to date before returning them, so a call that looks like a read can
// write to the store. Order may change too: if only B is rewritten in [A, B, C], the result is [A,
// C, B].
const PartnershipManager::List<Filter>& PartnershipManager::getFilters() {
    static const List<Filter> none;
    if (!filters_) {
        return none;
    }
    // Cleaning may move a filter to the end of the cache, so the pass goes over a snapshot.
    const List<Filter> snapshot = *filters_;
    for (const auto& filter : snapshot) {
        cleanFilter(filter);
    }
    return *filters_;
}

std::shared_ptr<Filter> PartnershipManager::getFilterNamed(const QString& name) {
    if (name.isNull() || !filters_) {
        return nullptr;
    }
    for (const auto& filter : *filters_) {
        if (filter->name() == name) {
            const auto found = filter; // cleaning may change the cache
            // Cleaning can remove and append entries in the list being iterated, which invalidates
            // the loop. That is why the function returns straight afterwards and does not look
            // further.
            cleanFilter(found);
            return found;
        }
    }
    return nullptr;
}

std::shared_ptr<Filter> PartnershipManager::getFilterForPartner(const QString& partnerID) {
    if (partnerID.isNull() || !getUserProfile(partnerID)) {
        return nullptr;
    }
    const auto links = fetchFrom<PartnerAndFilter>(managedObjectContext(), partnerIs(partnerID));
    if (!links || links->isEmpty()) {
        return nullptr;
    }
    const auto linked = links->first()->filter();
    // The link supplies only a name; the filter itself is taken from the cache, so callers get the
    // same object as from getFilterNamed(). A link without a filter passes a null name, which
    // finds nothing.
    const auto filter = getFilterNamed(linked ? linked->name() : QString());
    if (filter) {
        cleanFilter(filter);
    }
    return filter;
}

bool PartnershipManager::deleteFilterNamed(const QString& name) {
    const auto filter = getFilterNamed(name);
    if (!filter) {
        return false;
    }
    // A filter was found, so filters_ is known to be set. The local pointer keeps the object alive
    // for the deletion that follows.
    filters_->removeOne(filter);
    ObjectContext* context = managedObjectContext();
    context->deleteObject(*filter);
    // Links refer to the filter from the partner side, so they are deleted along with it and go
    // out in the same save. If this fetch fails, no links are deleted but the filter's deletion is
    // still saved.
    const auto links = fetchFrom<PartnerAndFilter>(context, [&](const PartnerAndFilter& link) {
        const auto linked = link.filter();
        return linked && linked->name() == name;
    });
    for (const auto& link : links.value_or(List<PartnerAndFilter>())) {
        context->deleteObject(*link);
    }
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2").arg(error, name),
                            kDeleteFilterFunction);
        return false;
    }
    return true;
}

// Drops oids the profile no longer owns. With ["u", "u#1", "u#2"] stored and "u#1" since deleted,
// ["u", "u#2"] remains in the stored order. Newly owned oids are not added, so new objects stay
// unshared until someone lists them.
void PartnershipManager::cleanFilter(const std::shared_ptr<Filter>& filter) {
    const auto stored = oidsOfFilter(*filter);
    if (!stored) {
        log()->errorMessage(QStringLiteral("Error retrieving array of OIDs"), kCleanFilterFunction);
        return;
    }
    const auto profile = getUserProfile(filter->personalProfileId());
    if (!profile) {
        log()->errorMessage(QStringLiteral("Could not find user referenced by the profile"),
                            kCleanFilterFunction);
        return;
    }
    // An empty list has nothing to drop, and returning here avoids a needless save.
    if (stored->isEmpty()) {
        return;
    }
    const QStringList owned = oidsOfProfile(*profile);
    const QSet<QString> ownedSet(owned.begin(), owned.end());
    QStringList kept;
    for (const QString& oid : *stored) {
        if (ownedSet.contains(oid)) {
            kept << oid;
        }
    }
    const auto bytes = toPlist(kept, nullptr);
    if (!bytes) {
        log()->errorMessage(QStringLiteral("Error updating oid array"), kCleanFilterFunction);
        return;
    }
    filter->setOids(bytes);
    // Runs even when nothing was dropped, so cleaning a non-empty filter normally saves it and
    // moves it to the end of the cache. updateFilter() does not call back into cleaning, so there
    // is no recursion, and it logs its own failures.
    updateFilter(filter);
}

} // namespace tavmesh
