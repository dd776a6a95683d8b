#pragma once

#include "core/LoggableObject.h"

#include <QString>
#include <memory>

namespace tavmesh {

class Address;
class Company;
class Device;
class GroupContainer;
class GroupItem;
class GroupMembership;
class ImportParser;
class ItemMembership;
class Param;
class PartnershipManager;
class Phone;
class UserProfile;
class Web;

// Partnership XML read back into objects of the store: each operation parses one text with a fresh
// importer of its entity and returns the new object, unsaved (the caller keeps it with an update
// operation), or null when the text is malformed, holds no such element, or a creation was refused.
// Objects made before a failure stay unsaved and unlinked, for the sweeps.
class PartnershipXMLImport : public LoggableObject {
public:
    // Null: the facade's manager.
    explicit PartnershipXMLImport(std::shared_ptr<PartnershipManager> manager = nullptr);
    ~PartnershipXMLImport() override;

    std::shared_ptr<Param> importParamFromXML(const QString& xml);
    std::shared_ptr<Web> importWebFromXML(const QString& xml);
    std::shared_ptr<Phone> importPhoneFromXML(const QString& xml);
    std::shared_ptr<Device> importDeviceFromXML(const QString& xml);
    std::shared_ptr<Address> importAddressFromXML(const QString& xml);
    std::shared_ptr<Company> importCompanyFromXML(const QString& xml);
    // A text that is not well formed is refused before a cached profile of its user is replaced.
    std::shared_ptr<UserProfile> importUserProfileFromXML(const QString& xml);
    std::shared_ptr<GroupContainer> importGroupFromXML(const QString& xml);
    std::shared_ptr<GroupItem> importGroupItemFromXML(const QString& xml);
    std::shared_ptr<GroupMembership> importMembershipFromXML(const QString& xml);
    std::shared_ptr<ItemMembership> importItemMembershipFromXML(const QString& xml);

private:
    template <class Importer> auto run(const QString& xml);

    std::shared_ptr<PartnershipManager> manager_;
    // The parser of the latest import.
    std::unique_ptr<ImportParser> parser;
};

} // namespace tavmesh
