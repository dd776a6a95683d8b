/*
 * Maps the five text fields of a postal address to numbered attribute slots, while the links to
 * the owning company or profile come from OwnedObject.
 */
#pragma once

#include "partnership/model/OwnedObject.h"

namespace tavmesh {

// A postal address of a profile or of a company.
class Address : public OwnedObject {
public:
    static constexpr const char* kEntityName = "Address";
    // Slots 0 and 1 hold the inherited oid and version, so kStreet is 2 and kCountry is 6;
    // starting at 0 would make the street share the oid's slot.
    enum Attribute { kStreet = BasicPersistentObject::kAttributeCount, kCity, kState, kZipcode, kCountry };

    using OwnedObject::OwnedObject;

    QString street() const { return text(kStreet); }
    void setStreet(const QString& v) { setText(kStreet, v); }
    QString city() const { return text(kCity); }
    void setCity(const QString& v) { setText(kCity, v); }
    QString state() const { return text(kState); }
    void setState(const QString& v) { setText(kState, v); }
    QString zipcode() const { return text(kZipcode); }
    void setZipcode(const QString& v) { setText(kZipcode, v); }
    QString country() const { return text(kCountry); }
    void setCountry(const QString& v) { setText(kCountry, v); }
};

} // namespace tavmesh
