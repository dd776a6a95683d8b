#pragma once

#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "partnership/PartnershipResult.h"
#include "partnership/store/SqliteObjectStore.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tavmesh {

class Address;
class BasicPersistentObject;
class Company;
class DatabaseConfiguration;
class Device;
class Filter;
class GroupContainer;
class GroupItem;
class GroupMembership;
class ItemMembership;
class ObjectContext;
class Param;
class PersistentObject;
class Phone;
class UserProfile;
class Web;

// The store of user profiles, groups, memberships and sharing filters, in "partnershipmanager.sqlite"
// of the documents folder. One per process, reached through the facade. Lookups by id read caches
// filled at start and kept by the update and delete operations; create operations insert unsaved
// objects that the next successful save writes. Used from one thread at a time (not guarded).
class PartnershipManager : public PartnershipManagerBase, public LoggableObject {
public:
    template <class T> using List = QList<std::shared_ptr<T>>;

    static constexpr auto kContactsGroupID = "Contacts";
    static constexpr auto kStoreFileName = "partnershipmanager.sqlite";

    static std::shared_ptr<PartnershipManager> instance();
    // A manager of its own over the documents folder's store, with its caches and configuration row
    // loaded as instance() does (tests, benchmarks).
    static std::shared_ptr<PartnershipManager> create(SqliteObjectStore::Options options = {});
    // The manager the facade hands out.
    static std::shared_ptr<PartnershipManager> fromFacade();

    explicit PartnershipManager(SqliteObjectStore::Options options = {});
    ~PartnershipManager() override;

    // The store objects, each built on first use; null when it cannot be had.
    const ObjectModel* managedObjectModel();
    ObjectContext* managedObjectContext();
    std::shared_ptr<SqliteObjectStore> persistentStoreCoordinator();
    static QString applicationDocumentsDirectory();

    bool loadEntities();
    bool loadConfiguration();

    // Ids and versions.
    QString generateSubobjectID(const QString& ownerID);
    QString generateMembershipIDForUser(const QString& userID, const QString& groupID);
    // The text up to the first "#", or the whole text.
    static QString ownerOfID(const QString& oid);
    template <class T> static void updateSet(const List<T>& objects, const QString& version) {
        for (const auto& o : objects) {
            o->setVersion(version);
        }
    }
    bool verifyIDsOfUser(const std::shared_ptr<UserProfile>& profile) const;
    bool verifyIDsOfCompany(const std::shared_ptr<Company>& company,
                            const std::shared_ptr<UserProfile>& profile) const;
    bool verifyIDsOfGroupItem(const std::shared_ptr<GroupItem>& item,
                              const std::shared_ptr<GroupContainer>& group) const;

    // Cache lookups and the configuration row.
    std::shared_ptr<UserProfile> getUserProfile(const QString& userID) const;
    std::shared_ptr<GroupContainer> getGroup(const QString& groupID) const;
    const List<GroupContainer>& getGroups() const;
    QString getPersonalID() const;
    int setPersonalID(const QString& userID);

    // Store queries.
    bool checkUserExists(const QString& userID);
    bool checkMembershipExistsBetweenUser(const QString& userID, const QString& groupID);
    std::optional<List<Phone>> getAllPhones();
    std::optional<List<Web>> getAllWebs();
    std::optional<List<Device>> getAllDevices();
    std::optional<List<Address>> getAllAddresses();
    std::optional<List<Company>> getAllCompanies();
    std::optional<List<GroupItem>> getAllGroupItems();
    std::optional<List<ItemMembership>> getAllItemMemberships();

    // Profiles and their sub-objects.
    std::shared_ptr<UserProfile> createUserProfileWithUserID(const QString& userID);
    std::shared_ptr<Web> createWebForUserID(const QString& userID);
    std::shared_ptr<Phone> createPhoneForUserID(const QString& userID);
    std::shared_ptr<Device> createDeviceForUserID(const QString& userID);
    std::shared_ptr<Address> createAddressForUserID(const QString& userID);
    std::shared_ptr<Company> createCompanyForUserID(const QString& userID);
    std::shared_ptr<Param> createParamForObjectID(const QString& objectID);
    int updateUserProfile(const std::shared_ptr<UserProfile>& profile);
    bool deleteUserProfile(const QString& userID);
    void deleteAll();
    void deleteReallyAll();
    void cleanCompanies();
    void cleanPhones();
    void cleanWebs();
    void cleanDevices();
    void cleanAddresses();

    // Groups and memberships.
    bool hasContacts() const;
    bool createContacts();
    std::shared_ptr<GroupContainer> createGroupContainerForGroupID(const QString& groupID);
    std::shared_ptr<GroupItem> createGroupItemForGroupID(const QString& groupID);
    std::shared_ptr<GroupMembership> createGroupMembershipFromUserID(const QString& userID,
                                                                     const QString& groupID);
    std::shared_ptr<ItemMembership> createItemMembershipFromUserID(const QString& userID,
                                                                   const QString& groupID);
    std::shared_ptr<GroupItem> getGroupRootItem(const QString& itemID);
    int updateGroup(const std::shared_ptr<GroupContainer>& group);
    bool deleteGroup(const QString& groupID);
    std::optional<List<GroupContainer>> getUserGroups(const QString& userID) const;
    int updateMembership(const std::shared_ptr<GroupMembership>& membership);
    std::shared_ptr<GroupMembership> getMembershipFromUser(const QString& userID,
                                                           const QString& groupID) const;
    bool deleteMembershipFromUser(const QString& userID, const QString& groupID);
    List<GroupMembership> getGroupMembershipsForGroup(const QString& groupID) const;
    List<GroupMembership> getUserMembershipsForUser(const QString& userID) const;
    std::optional<QStringList> getMembersOfGroup(const QString& groupID) const;
    std::optional<QStringList> getPartnerIDsInGroup(const QString& groupID) const;
    std::optional<List<UserProfile>> getPartnersInGroup(const QString& groupID) const;
    void cleanGroupItems();
    void cleanItemMemberships();

    // Sharing filters.
    std::shared_ptr<Filter> createFilterWithName(const QString& name,
                                                 const std::shared_ptr<UserProfile>& profile);
    int updateFilter(const std::shared_ptr<Filter>& filter);
    int setFilter(const QString& filterName, const QString& partnerID);
    const List<Filter>& getFilters();
    std::shared_ptr<Filter> getFilterForPartner(const QString& partnerID);
    std::shared_ptr<Filter> getFilterNamed(const QString& name);
    bool deleteFilterNamed(const QString& name);
    QStringList getOIDsForObject(const PersistentObject& object) const;
    void cleanFilter(const std::shared_ptr<Filter>& filter);
    // A filter's oid list as stored; nothing, with the reader's reason, when it cannot be read.
    static std::optional<QStringList> oidsOfFilter(const Filter& filter, QString* error = nullptr);

private:
    template <class T>
    std::shared_ptr<T> insertSubobject(const QString& userID, const char* errorText, const char* function);
    template <class T>
    void sweep(const std::function<bool(const T&)>& orphan, const char* errorText, const char* function);
    // The oids of the profile and everything it owns, in the filter order.
    QStringList oidsOfProfile(const UserProfile& profile) const;
    bool save(QString* error);
    bool isPersonal(const QString& userID) const;
    // Both ids valid and naming a cached user and group; otherwise the error line and false.
    bool canJoin(const QString& userID, const QString& groupID, const char* entity,
                 const char* function) const;

    const SqliteObjectStore::Options options_;
    std::shared_ptr<SqliteObjectStore> coordinator_;
    std::unique_ptr<ObjectContext> context_;
    std::optional<List<UserProfile>> users_;
    std::optional<List<GroupContainer>> groups_;
    std::optional<List<GroupMembership>> memberships_;
    std::optional<List<Filter>> filters_;
    std::shared_ptr<DatabaseConfiguration> config_;
};

inline const bool kPartnershipManagerProvided =
    ServiceRegistry<PartnershipHooks>::provide({&PartnershipManager::instance, {}});

} // namespace tavmesh
