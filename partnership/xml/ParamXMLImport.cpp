#include "partnership/xml/ParamXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Param.h"

namespace tavmesh {

ParamXMLImport::ParamXMLImport() : AnyXMLImport(QStringLiteral("ParamXMLImport"), Tags::kParam) {}

bool ParamXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kParamName) {
        paramName = value;
    } else if (element == Tags::kParamType) {
        paramType = integer(value);
    } else if (element == Tags::kIntValue) {
        intValue = integer(value);
    } else if (element == Tags::kBoolValue) {
        boolValue = yesNo(value);
    } else if (element == Tags::kStringValue) {
        stringValue = value;
    } else if (element == Tags::kByteArrayValue) {
        byteArrayValue = base64(value);
    } else {
        return false;
    }
    return true;
}

bool ParamXMLImport::make(PartnershipManager& manager) {
    auto param = manager.createParamForObjectID(oid);
    if (!param) {
        return false;
    }
    restore(*param);
    param->setParamName(paramName);
    param->setParamType(paramType);
    param->setIntValue(intValue);
    param->setBoolValue(boolValue);
    param->setStringValue(stringValue);
    param->setByteArrayValue(byteArrayValue);
    importedParam_ = std::move(param);
    return true;
}

} // namespace tavmesh
