/*
 * Leaves the reading to AnyXMLImport: this class names the element and, once it has closed, makes
 * the address through the manager.
 */
#include "partnership/xml/AddressXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"

namespace tavmesh {

AddressXMLImport::AddressXMLImport()
    : AnyXMLImport(QStringLiteral("AddressXMLImport"), Address::kEntityName) {}

bool AddressXMLImport::make(PartnershipManager& manager) {
    return finish(manager.createAddressForUserID(ownerID()), importedAddress_);
}

} // namespace tavmesh
