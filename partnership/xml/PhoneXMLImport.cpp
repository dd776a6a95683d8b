#include "partnership/xml/PhoneXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Phone.h"

namespace tavmesh {

PhoneXMLImport::PhoneXMLImport() : AnyXMLImport(QStringLiteral("PhoneXMLImport"), Tags::kPhone) {}

bool PhoneXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kNumber) {
        number = value;
    } else if (element == Tags::kName) {
        name = value;
    } else if (element == Tags::kCategory) {
        category = integer(value);
    } else {
        return false;
    }
    return true;
}

bool PhoneXMLImport::make(PartnershipManager& manager) {
    auto object = manager.createPhoneForUserID(ownerID());
    if (!object) {
        return false;
    }
    restore(*object);
    object->setNumber(number);
    object->setName(name);
    object->setCategory(category);
    importedPhone_ = std::move(object);
    return true;
}

} // namespace tavmesh
