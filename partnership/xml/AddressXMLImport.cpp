#include "partnership/xml/AddressXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"

namespace tavmesh {

AddressXMLImport::AddressXMLImport()
    : AnyXMLImport(QStringLiteral("AddressXMLImport"), Tags::kAddressObject) {}

bool AddressXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kZipcode) {
        zipcode = value;
    } else if (element == Tags::kState) {
        state = value;
    } else if (element == Tags::kCity) {
        city = value;
    } else if (element == Tags::kCountry) {
        country = value;
    } else if (element == Tags::kStreet) {
        street = value;
    } else {
        return false;
    }
    return true;
}

bool AddressXMLImport::make(PartnershipManager& manager) {
    auto object = manager.createAddressForUserID(ownerID());
    if (!object) {
        return false;
    }
    restore(*object);
    object->setZipcode(zipcode);
    object->setState(state);
    object->setCity(city);
    object->setCountry(country);
    object->setStreet(street);
    importedAddress_ = std::move(object);
    return true;
}

} // namespace tavmesh
