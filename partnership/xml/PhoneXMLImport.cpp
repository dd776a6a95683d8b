/*
 * Creates a phone through the manager for the id from ownerID(); finish decides whether the import
 * succeeded and fills importedPhone_.
 */
#include "partnership/xml/PhoneXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Phone.h"

namespace tavmesh {

PhoneXMLImport::PhoneXMLImport() : AnyXMLImport(QStringLiteral("PhoneXMLImport"), Phone::kEntityName) {}

bool PhoneXMLImport::make(PartnershipManager& manager) {
    return finish(manager.createPhoneForUserID(ownerID()), importedPhone_);
}

} // namespace tavmesh
