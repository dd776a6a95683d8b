/*
 * Gives a person's stored data typed names on top of the numbered attributes and relationships of
 * the base classes. The class has no data members of its own: an accessor passes an enumerator to
 * a base helper, which reads or writes the value at that index. Attributes and relationships are
 * numbered separately, so an enumerator of one kind must not be used for the other. The related
 * classes are only declared here, which is enough for shared pointers in signatures.
 */
#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

class Address;
class Company;
class Device;
class Phone;
class Web;

// One person: the local user or a partner. Its oid is the user id.
class UserProfile : public PersistentObject {
public:
    static constexpr const char* kEntityName = "UserProfile";
    enum Attribute {
        // Numbering goes on where the inherited attributes stop: with 3 inherited ones, kFirstName
        // would be 3 and kBirthdate 7. The order must match the entity's description, since a
        // value is found by index alone.
        kFirstName = BasicPersistentObject::kAttributeCount,
        kLastName,
        kSalutation,
        kGenderIsMale,
        kBirthdate
    };
    enum Relationship {
        kPhones = PersistentObject::kRelationshipCount,
        kAddresses,
        kUserDevices,
        kUserCompanies,
        kWebAddresses
    };

    using PersistentObject::PersistentObject;

    // A null QString means that the name is absent; an empty one is a present value.
    QString firstName() const { return text(kFirstName); }
    void setFirstName(const QString& v) { setText(kFirstName, v); }
    QString lastName() const { return text(kLastName); }
    void setLastName(const QString& v) { setText(kLastName, v); }
    QString salutation() const { return text(kSalutation); }
    void setSalutation(const QString& v) { setText(kSalutation, v); }
    // Three states: true, false and absent.
    std::optional<bool> genderIsMale() const { return boolean(kGenderIsMale); }
    void setGenderIsMale(std::optional<bool> v) { setBoolean(kGenderIsMale, v); }
    // An absent birthdate is nullopt, so 0 remains an ordinary value.
    std::optional<qint32> birthdate() const { return int32(kBirthdate); }
    void setBirthdate(std::optional<qint32> v) { setInt32(kBirthdate, v); }

    QList<std::shared_ptr<Phone>> phones() const;
    void setPhones(const QList<std::shared_ptr<Phone>>& phones);
    void addPhonesObject(const std::shared_ptr<Phone>& phone);
    void removePhonesObject(const std::shared_ptr<Phone>& phone);
    QList<std::shared_ptr<Address>> addresses() const;
    void setAddresses(const QList<std::shared_ptr<Address>>& addresses);
    void addAddressesObject(const std::shared_ptr<Address>& address);
    void removeAddressesObject(const std::shared_ptr<Address>& address);
    QList<std::shared_ptr<Device>> userDevices() const;
    void setUserDevices(const QList<std::shared_ptr<Device>>& devices);
    void addUserDevicesObject(const std::shared_ptr<Device>& device);
    void removeUserDevicesObject(const std::shared_ptr<Device>& device);
    QList<std::shared_ptr<Company>> userCompanies() const;
    void setUserCompanies(const QList<std::shared_ptr<Company>>& companies);
    void addUserCompaniesObject(const std::shared_ptr<Company>& company);
    void removeUserCompaniesObject(const std::shared_ptr<Company>& company);
    QList<std::shared_ptr<Web>> webAddresses() const;
    void setWebAddresses(const QList<std::shared_ptr<Web>>& webs);
    void addWebAddressesObject(const std::shared_ptr<Web>& web);
    void removeWebAddressesObject(const std::shared_ptr<Web>& web);
};

} // namespace tavmesh
