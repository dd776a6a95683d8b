/*
 * Holds a device's descriptive texts, two optional numbers and a link to its user, in slots
 * numbered after those of the base classes.
 */
#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

// Used only in signatures here, so Device.cpp includes the full class.
class UserProfile;

// A device of a user.
class Device : public PersistentObject {
public:
    static constexpr const char* kEntityName = "Device";
    // Runs from 2 for kUserProvidedName to 6 for kDevType. Inserting one in the middle shifts
    // those after it, and each new one must also be registered in PartnershipModel.cpp.
    enum Attribute {
        kUserProvidedName = BasicPersistentObject::kAttributeCount,
        kManufacturer,
        kModel,
        kDevConnectivity,
        kDevType
    };
    enum Relationship { kUserProfile = PersistentObject::kRelationshipCount };

    using PersistentObject::PersistentObject;

    QString userProvidedName() const { return text(kUserProvidedName); }
    void setUserProvidedName(const QString& v) { setText(kUserProvidedName, v); }
    QString manufacturer() const { return text(kManufacturer); }
    void setManufacturer(const QString& v) { setText(kManufacturer, v); }
    QString model() const { return text(kModel); }
    void setModel(const QString& v) { setText(kModel, v); }
    // The optional keeps a number that was never set apart from a stored 0.
    std::optional<qint32> devConnectivity() const { return int32(kDevConnectivity); }
    void setDevConnectivity(std::optional<qint32> v) { setInt32(kDevConnectivity, v); }
    std::optional<qint32> devType() const { return int32(kDevType); }
    void setDevType(std::optional<qint32> v) { setInt32(kDevType, v); }

    std::shared_ptr<UserProfile> userProfile() const;
    void setUserProfile(const std::shared_ptr<UserProfile>& profile);
};

} // namespace tavmesh
