// Ids of stored objects and the ownership checks made before saves.
#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"

#include <QSet>
#include <atomic>
#include <chrono>

namespace tavmesh {

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr qint64 kReferenceDate = 978307200;

// One counter for the process, shared by both generators; it wraps as a 32-bit number does.
std::atomic<quint32> subobjectCounter{0};

// "#<counter>#<seconds since 2001 with six decimals>", "." whatever the locale.
QString counterAndTime() {
    // fetch_add returns the count before the increment, so the first id carries 0; after
    // 2147483647 the cast turns the number negative. Relaxed order is enough, since only distinct
    // values matter here.
    const auto counter = qint32(subobjectCounter.fetch_add(1, std::memory_order_relaxed));
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          kReferenceDate * 1000000;
    // Whole numbers only, so neither rounding nor the locale can change a digit.
    const qint64 magnitude = micros < 0 ? -micros : micros;
    // The sign is written apart because the whole seconds can be 0: -500000 microseconds must give
    // "-0.500000". Padding to six digits turns 5000042 into "5.000042", not "5.42".
    return QStringLiteral("#%1#%2%3.%4")
        .arg(counter)
        .arg(micros < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 1000000)
        .arg(magnitude % 1000000, 6, 10, QLatin1Char('0'));
}

// The list must hold no null pointers. An empty one passes, so a user without phones is accepted.
template <class T> bool allOwnedBy(const QList<std::shared_ptr<T>>& objects, const QString& owner) {
    for (const auto& o : objects) {
        if (PartnershipManager::ownerOfID(o->oid()) != owner) {
            return false;
        }
    }
    return true;
}

} // namespace

// The owner stands unchanged in front of the first "#" added here, which is where ownerOfID cuts;
// the ownership checks rest on that order.
QString PartnershipManager::generateSubobjectID(const QString& ownerID) {
    return ownerID + counterAndTime();
}

// For "u1" and "g1" the id starts with "u1_g1#", so ownerOfID gives "u1_g1" here, neither the user
// nor the group alone.
QString PartnershipManager::generateMembershipIDForUser(const QString& userID, const QString& groupID) {
    return userID + QLatin1Char('_') + groupID + counterAndTime();
}

// Cuts at the first "#", not the last: "u1#4#7.000000" gives "u1". An id without "#" counts as its
// own owner.
QString PartnershipManager::ownerOfID(const QString& oid) {
    const qsizetype hash = oid.indexOf(QLatin1Char('#'));
    return hash < 0 ? oid : oid.left(hash);
}

bool PartnershipManager::verifyIDsOfUser(const std::shared_ptr<UserProfile>& profile) const {
    const QString owner = profile->oid();
    if (!allOwnedBy(profile->phones(), owner) || !allOwnedBy(profile->addresses(), owner) ||
        !allOwnedBy(profile->userDevices(), owner) || !allOwnedBy(profile->webAddresses(), owner)) {
        return false;
    }
    for (const auto& company : profile->userCompanies()) {
        if (!verifyIDsOfCompany(company, profile)) {
            return false;
        }
    }
    return true;
}

// The parts of a company carry the user's id in front, not the company's, so everything is
// compared with the profile's oid. A missing address passes.
bool PartnershipManager::verifyIDsOfCompany(const std::shared_ptr<Company>& company,
                                            const std::shared_ptr<UserProfile>& profile) const {
    const QString owner = profile->oid();
    if (ownerOfID(company->oid()) != owner || !allOwnedBy(company->webAddresses(), owner) ||
        !allOwnedBy(company->phones(), owner)) {
        return false;
    }
    const auto address = company->address();
    return !address || ownerOfID(address->oid()) == owner;
}

bool PartnershipManager::verifyIDsOfGroupItem(const std::shared_ptr<GroupItem>& item,
                                              const std::shared_ptr<GroupContainer>& group) const {
    const QString owner = group->oid();
    // Taken from the group, so this check is made even when no item is passed.
    if (ownerOfID(group->rootItemId()) != owner) {
        return false;
    }
    if (!item) {
        return true;
    }
    // Down the whole tree without recursion; an item met twice (a cycle) is not walked again.
    QList<std::shared_ptr<GroupItem>> pending{item};
    // Seeded with the root, so a child list leading back to it adds nothing to pending and the
    // loop ends.
    QSet<const GroupItem*> seen{item.get()};
    while (!pending.isEmpty()) {
        const auto next = pending.takeLast();
        for (const auto& child : next->childItems()) {
            if (ownerOfID(child->oid()) != owner) {
                return false;
            }
            if (!seen.contains(child.get())) {
                seen.insert(child.get());
                pending.append(child);
            }
        }
    }
    return true;
}

} // namespace tavmesh
