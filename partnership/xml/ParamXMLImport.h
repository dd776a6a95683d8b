#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

// Reads a "Param" element; the parameter is made for the text's whole oid.
class ParamXMLImport : public AnyXMLImport {
public:
    ParamXMLImport();
    const std::shared_ptr<Param>& importedParam() const { return importedParam_; }
    const std::shared_ptr<Param>& result() const { return importedParam_; }

protected:
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;

private:
    QString paramName;
    std::optional<qint32> paramType;
    std::optional<qint32> intValue;
    std::optional<bool> boolValue;
    QString stringValue;
    std::optional<QByteArray> byteArrayValue;
    std::shared_ptr<Param> importedParam_;
};

} // namespace tavmesh
