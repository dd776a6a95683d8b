#include "partnership/xml/WebXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Web.h"

namespace tavmesh {

WebXMLImport::WebXMLImport() : AnyXMLImport(QStringLiteral("WebXMLImport"), Tags::kWeb) {}

bool WebXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kAddress) {
        address = value;
    } else if (element == Tags::kName) {
        name = value;
    } else if (element == Tags::kCategory) {
        category = integer(value);
    } else {
        return false;
    }
    return true;
}

bool WebXMLImport::make(PartnershipManager& manager) {
    auto object = manager.createWebForUserID(ownerID());
    if (!object) {
        return false;
    }
    restore(*object);
    object->setAddress(address);
    object->setName(name);
    object->setCategory(category);
    importedWeb_ = std::move(object);
    return true;
}

} // namespace tavmesh
