/*
 * Makes a parameter by handing the manager the uncut oid, and fails when no object comes back.
 */
#include "partnership/xml/ParamXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Param.h"

namespace tavmesh {

ParamXMLImport::ParamXMLImport() : AnyXMLImport(QStringLiteral("ParamXMLImport"), Param::kEntityName) {}

bool ParamXMLImport::make(PartnershipManager& manager) {
    return finish(manager.createParamForObjectID(oid()), importedParam_);
}

} // namespace tavmesh
