/*
 * Opens one SQLite-backed store on first use and keeps lists of its users, groups, memberships and
 * filters in memory, together with a configuration row naming the personal user. Control runs from
 * managedObjectContext() through persistentStoreCoordinator() to the store file, and the same
 * context serves both fetches and saves. Entities have to be loaded before lookups by id can find
 * anything, because those lookups scan the lists and don't query the store. The existence checks
 * and getAll queries go to the store through fetchFrom instead.
 */
#include "partnership/PartnershipManager.h"

#include "core/FacadeService.h"
#include "partnership/PartnershipManagerSupport.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/DatabaseConfiguration.h"
#include "partnership/model/Device.h"
#include "partnership/model/Filter.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/PartnershipModel.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "platform/Paths.h"

#include <QDir>
#include <mutex>

namespace tavmesh {

namespace {

constexpr auto kClassName = "PartnershipManager";
// Labels handed to the logger in Objective-C method notation. They are plain text and are not
// resolved to a function, so renaming a C++ method does not change them.
constexpr auto kCoordinatorFunction = "-[PartnershipManager persistentStoreCoordinator]";
constexpr auto kLoadEntitiesFunction = "-[PartnershipManager(private) loadEntities]";
constexpr auto kLoadConfigurationFunction = "-[PartnershipManager(private) loadConfiguration]";
constexpr auto kSetPersonalIDFunction = "-[PartnershipManager setPersonalID:]";

} // namespace

std::shared_ptr<PartnershipManager> PartnershipManager::instance() {
    static std::recursive_mutex lock;
    static std::shared_ptr<PartnershipManager> shared;
    // The guard is held across create(), so threads racing on the first call wait for loading to
    // finish and then receive the same manager.
    std::lock_guard guard(lock);
    if (!shared) {
        shared = create();
    }
    return shared;
}

// Loading follows construction as a separate step, and neither result is checked. A manager is
// returned even when a load failed; the caches that were not filled then make lookups answer as if
// nothing was found.
std::shared_ptr<PartnershipManager> PartnershipManager::create(SqliteObjectStore::Options options) {
    auto manager = std::make_shared<PartnershipManager>(options);
    manager->loadEntities();
    manager->loadConfiguration();
    return manager;
}

std::shared_ptr<PartnershipManager> PartnershipManager::fromFacade() {
    return facadeService<PartnershipManager>(&Tavmesh::partnershipManager);
}

PartnershipManager::PartnershipManager(SqliteObjectStore::Options options)
    : LoggableObject(QString::fromLatin1(kClassName)), options_(options) {}

// The objects handed out outlive the context; it lets them go first.
PartnershipManager::~PartnershipManager() = default;

const ObjectModel* PartnershipManager::managedObjectModel() {
    return PartnershipModel::model();
}

std::shared_ptr<SqliteObjectStore> PartnershipManager::persistentStoreCoordinator() {
    if (coordinator_) {
        return coordinator_;
    }
    // The store name is joined to the documents folder, so a folder "/data/docs" gives
    // "/data/docs/partnershipmanager.sqlite".
    const QString path = QDir(applicationDocumentsDirectory()).filePath(QString::fromLatin1(kStoreFileName));
    log()->debugMessage(QStringLiteral("the file path is : %1").arg(path), kCoordinatorFunction);
    QString error;
    const ObjectModel* model = PartnershipModel::model(&error);
    // Without a model there is nothing to build the store from. coordinator_ stays unset on this
    // path, so the next call tries again.
    if (model == nullptr) {
        log()->fatalMessage(QStringLiteral("Error creating persistent store : %1").arg(error),
                            kCoordinatorFunction);
        return nullptr;
    }
    coordinator_ = std::make_shared<SqliteObjectStore>(*model, path, options_);
    if (!coordinator_->open(&error)) {
        log()->fatalMessage(QStringLiteral("Error creating persistent store : %1").arg(error),
                            kCoordinatorFunction);
        return nullptr;
    }
    return coordinator_;
}

// Builds the context on first use and keeps ownership of it, so callers must not delete the
// pointer. A null coordinator leaves context_ unset, and a later call makes another attempt.
ObjectContext* PartnershipManager::managedObjectContext() {
    if (!context_) {
        if (auto coordinator = persistentStoreCoordinator()) {
            context_ = std::make_unique<ObjectContext>(coordinator->model(), coordinator);
        }
    }
    return context_.get();
}

QString PartnershipManager::applicationDocumentsDirectory() {
    return platform::Paths::documentsDir();
}

// Writes what is pending in the shared context, which can include objects inserted by earlier
// create calls. The error pointer must not be null, since the no-context path writes through it
// unchecked.
bool PartnershipManager::save(QString* error) {
    ObjectContext* context = managedObjectContext();
    if (context == nullptr) {
        *error = QString::fromLatin1(kNoPersistentStore);
        return false;
    }
    return context->save(error);
}

// Fills the caches one after another and stops at the first fetch that fails. A cache is replaced
// only after its fetch succeeded, so an unset optional means not loaded, while an empty list means
// loaded without rows.
bool PartnershipManager::loadEntities() {
    ObjectContext* context = managedObjectContext();
    QString error;
    auto users = fetchFrom<UserProfile>(context, {}, &error);
    if (!users) {
        log()->fatalMessage(QStringLiteral("Error loading users (%1)").arg(error), kLoadEntitiesFunction);
        return false;
    }
    users_ = std::move(users);
    auto groups = fetchFrom<GroupContainer>(context, {}, &error);
    if (!groups) {
        log()->fatalMessage(QStringLiteral("Error loading groups (%1)").arg(error), kLoadEntitiesFunction);
        return false;
    }
    groups_ = std::move(groups);
    auto memberships = fetchFrom<GroupMembership>(context, {}, &error);
    if (!memberships) {
        log()->fatalMessage(QStringLiteral("Error loading group memberships (%1)").arg(error),
                            kLoadEntitiesFunction);
        return false;
    }
    memberships_ = std::move(memberships);
    auto filters = fetchFrom<Filter>(context, {}, &error);
    if (!filters) {
        log()->fatalMessage(QStringLiteral("Error loading filters (%1)").arg(error), kLoadEntitiesFunction);
        return false;
    }
    filters_ = std::move(filters);
    // Has to come after the users, groups and memberships are cached: hasContacts() searches the
    // groups, and createContacts() walks the users and their memberships. A failure here is logged
    // but does not fail the load.
    if (!hasContacts() && !createContacts()) {
        log()->errorMessage(QStringLiteral("Error creating 'Contacts' group"), kLoadEntitiesFunction);
    }
    return true;
}

bool PartnershipManager::loadConfiguration() {
    ObjectContext* context = managedObjectContext();
    QString error;
    // The first row found is the configuration; further rows are ignored.
    if (auto rows = fetchFrom<DatabaseConfiguration>(context, {}, &error); rows && !rows->isEmpty()) {
        config_ = rows->first();
        return true;
    }
    config_ = context != nullptr ? context->insert<DatabaseConfiguration>() : nullptr;
    if (config_) {
        // A null profile id stands for no personal user chosen yet, which getPersonalID() passes
        // on as a null string.
        config_->setPersonalProfile(QString());
    }
    if (!save(&error)) {
        log()->errorMessage(QStringLiteral("Error %1 saving object %2")
                                .arg(error, config_ ? config_->description() : QStringLiteral("(null)")),
                            kLoadConfigurationFunction);
        return false;
    }
    return true;
}

std::shared_ptr<UserProfile> PartnershipManager::getUserProfile(const QString& userID) const {
    // The null test matters because Qt compares a null QString equal to an empty one, so a null id
    // would otherwise match a profile whose oid is "".
    if (userID.isNull() || !users_) {
        return nullptr;
    }
    for (const auto& p : *users_) {
        if (p->oid() == userID) {
            return p;
        }
    }
    return nullptr;
}

std::shared_ptr<GroupContainer> PartnershipManager::getGroup(const QString& groupID) const {
    if (groupID.isNull() || !groups_) {
        return nullptr;
    }
    for (const auto& g : *groups_) {
        if (g->oid() == groupID) {
            return g;
        }
    }
    return nullptr;
}

const PartnershipManager::List<GroupContainer>& PartnershipManager::getGroups() const {
    // Static, so the reference returned for an unloaded cache stays valid after the call.
    // Otherwise callers see the live list, which updateGroup() reorders; copy it before updating
    // groups in a loop.
    static const List<GroupContainer> none;
    return groups_ ? *groups_ : none;
}

QString PartnershipManager::getPersonalID() const {
    return config_ ? config_->personalProfile() : QString();
}

bool PartnershipManager::isPersonal(const QString& userID) const {
    const QString personal = getPersonalID();
    // With no personal user set, the null id would compare equal to an empty userID, hence the
    // separate null test.
    return !personal.isNull() && personal == userID;
}

// A null id clears the personal user; any other id must belong to a cached profile.
int PartnershipManager::setPersonalID(const QString& userID) {
    if (!userID.isNull() && !getUserProfile(userID)) {
        return PartnershipOwnershipFailed;
    }
    if (config_) {
        config_->setPersonalProfile(userID);
    }
    QString error;
    // A missing configuration row is reported as a failed save, and the short circuit then skips
    // save().
    if (!config_ || !save(&error)) {
        log()->errorMessage(QStringLiteral("Error updating configuration"), kSetPersonalIDFunction);
        return PartnershipSaveFailed;
    }
    return PartnershipOK;
}

// Asks the store and matches with like(), whereas getUserProfile() scans the cache with ==, so the
// two can disagree. A failed fetch reads as false.
bool PartnershipManager::checkUserExists(const QString& userID) {
    auto found = fetchFrom<UserProfile>(managedObjectContext(),
                                        [&](const UserProfile& p) { return like(p.oid(), userID); });
    return found && !found->isEmpty();
}

bool PartnershipManager::checkMembershipExistsBetweenUser(const QString& userID, const QString& groupID) {
    auto found = fetchFrom<GroupMembership>(managedObjectContext(), [&](const GroupMembership& m) {
        return like(m.userId(), userID) && like(m.groupId(), groupID);
    });
    return found && !found->isEmpty();
}

// An unset result means the fetch failed; an empty list means there are no phones. The getAll
// methods below follow the same rule.
std::optional<PartnershipManager::List<Phone>> PartnershipManager::getAllPhones() {
    return fetchFrom<Phone>(managedObjectContext());
}

std::optional<PartnershipManager::List<Web>> PartnershipManager::getAllWebs() {
    return fetchFrom<Web>(managedObjectContext());
}

std::optional<PartnershipManager::List<Device>> PartnershipManager::getAllDevices() {
    return fetchFrom<Device>(managedObjectContext());
}

std::optional<PartnershipManager::List<Address>> PartnershipManager::getAllAddresses() {
    return fetchFrom<Address>(managedObjectContext());
}

std::optional<PartnershipManager::List<Company>> PartnershipManager::getAllCompanies() {
    return fetchFrom<Company>(managedObjectContext());
}

std::optional<PartnershipManager::List<GroupItem>> PartnershipManager::getAllGroupItems() {
    return fetchFrom<GroupItem>(managedObjectContext());
}

std::optional<PartnershipManager::List<ItemMembership>> PartnershipManager::getAllItemMemberships() {
    return fetchFrom<ItemMembership>(managedObjectContext());
}

} // namespace tavmesh
