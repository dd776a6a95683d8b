#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Address;
class Phone;
class Web;

// The common part of the importers of objects that own phones, web addresses and postal addresses
// (companies and profiles): it reads those nested objects and collects them.
class OwnerXMLImport : public AnyXMLImport {
public:
    using AnyXMLImport::AnyXMLImport;

protected:
    bool take(const QString& element) override;
    AnyXMLImport* childFor(const QString& name) override;
    // A finished "Address".
    virtual void takeAddress(std::shared_ptr<Address> address) = 0;

    static constexpr size_t kNextSlot = kParamSlot + 4;

    std::optional<QList<std::shared_ptr<Phone>>> phones;
    std::optional<QList<std::shared_ptr<Web>>> webAddresses;

private:
    enum Slot : size_t { kAddressSlot = kParamSlot + 1, kPhoneSlot, kWebSlot };
};

} // namespace tavmesh
