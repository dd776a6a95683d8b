#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Web;

// Reads a "Web" element; the web address is made for the owner of the text's oid.
class WebXMLImport : public AnyXMLImport {
public:
    WebXMLImport();
    const std::shared_ptr<Web>& importedWeb() const { return importedWeb_; }
    const std::shared_ptr<Web>& result() const { return importedWeb_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<Web> importedWeb_;
};

} // namespace tavmesh
