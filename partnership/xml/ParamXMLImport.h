#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Param;

// Reads a "Param" element; the parameter is made for the whole oid of the text, which may hold "#".
class ParamXMLImport : public AnyXMLImport {
public:
    ParamXMLImport();
    const std::shared_ptr<Param>& importedParam() const { return importedParam_; }
    const std::shared_ptr<Param>& result() const { return importedParam_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<Param> importedParam_;
};

} // namespace tavmesh
