/*
 * Creates a web address through the manager for the id from ownerID(); finish decides success and
 * fills importedWeb_.
 */
#include "partnership/xml/WebXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Web.h"

namespace tavmesh {

WebXMLImport::WebXMLImport() : AnyXMLImport(QStringLiteral("WebXMLImport"), Web::kEntityName) {}

bool WebXMLImport::make(PartnershipManager& manager) {
    return finish(manager.createWebForUserID(ownerID()), importedWeb_);
}

} // namespace tavmesh
