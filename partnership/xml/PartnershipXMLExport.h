#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

class Address;
class BasicPersistentObject;
class Company;
class Device;
class Filter;
class GroupContainer;
class GroupItem;
class GroupMembership;
class ItemMembership;
class Param;
class PartnershipManager;
class PersistentObject;
class Phone;
class UserProfile;
class Web;

// Partnership objects as partnership XML: each object its opening tag on a line, its fields one a
// line, the objects it holds, its closing tag on a line; no declaration, attributes or indentation.
// Text values are escaped for element text; an absent text is written "(null)", an absent number 0.
// A filter leaves out every object and parameter whose oid it does not list; without one everything
// is written. An absent object gives the empty text. Holds no state.
class PartnershipXMLExport {
public:
    // The "oid" and "version" lines only.
    static QString exportBasicPersistentObjectToXML(const std::shared_ptr<BasicPersistentObject>& object);
    // Those lines and the object's listed parameters; the empty text when the object is not listed,
    // nothing when the filter's list cannot be read.
    static std::optional<QString> exportPersistentObjectToXML(const std::shared_ptr<PersistentObject>& object,
                                                              const std::shared_ptr<Filter>& filter);
    static QString exportParamToXML(const std::shared_ptr<Param>& param);
    // The filtered writers leave out an object whose filter cannot be read.
    static QString exportWebToXML(const std::shared_ptr<Web>& web, const std::shared_ptr<Filter>& filter);
    static QString exportPhoneToXML(const std::shared_ptr<Phone>& phone,
                                    const std::shared_ptr<Filter>& filter);
    static QString exportDeviceToXML(const std::shared_ptr<Device>& device,
                                     const std::shared_ptr<Filter>& filter);
    static QString exportAddressToXML(const std::shared_ptr<Address>& address,
                                      const std::shared_ptr<Filter>& filter);
    static QString exportCompanyToXML(const std::shared_ptr<Company>& company,
                                      const std::shared_ptr<Filter>& filter);
    static QString exportItemMembershipToXML(const std::shared_ptr<ItemMembership>& membership);
    static QString exportUserProfileToXML(const std::shared_ptr<UserProfile>& profile);
    // The filter's personal profile as the filter lets it be seen, found through the facade's manager;
    // nothing when the profile is not cached or the list cannot be read.
    static std::optional<QString> exportUserProfileToXMLFilteredBy(const std::shared_ptr<Filter>& filter);
    static std::optional<QString> exportUserProfileToXMLFilteredBy(const std::shared_ptr<Filter>& filter,
                                                                   const PartnershipManager& manager);
    // Without its item tree: that is written from its root item.
    static QString exportGroupToXML(const std::shared_ptr<GroupContainer>& group);
    static QString exportMembershipToXML(const std::shared_ptr<GroupMembership>& membership);
    // The item with its whole subtree; an item met again below itself is not written twice.
    static QString exportGroupItemToXML(const std::shared_ptr<GroupItem>& item);
};

} // namespace tavmesh
