/*
 * Collects nested addresses, phones and web addresses. A start tag puts a new importer in the slot
 * of its kind, and the matching end tag fetches the result from that slot. Phones and web
 * addresses gather in lists here, while an address goes to takeAddress, so that the subclass
 * decides how many it keeps.
 */
#include "partnership/xml/OwnerXMLImport.h"

#include "partnership/model/Address.h"
#include "partnership/model/Phone.h"
#include "partnership/model/Web.h"
#include "partnership/xml/AddressXMLImport.h"
#include "partnership/xml/PhoneXMLImport.h"
#include "partnership/xml/WebXMLImport.h"

namespace tavmesh {

AnyXMLImport* OwnerXMLImport::childFor(const QString& name) {
    if (name == Tags::kAddressObject) {
        return newChild<AddressXMLImport>(kAddressSlot);
    }
    if (name == Tags::kPhone) {
        return newChild<PhoneXMLImport>(kPhoneSlot);
    }
    if (name == Tags::kWeb) {
        return newChild<WebXMLImport>(kWebSlot);
    }
    return AnyXMLImport::childFor(name);
}

bool OwnerXMLImport::take(const QString& element) {
    if (element == Tags::kAddressObject) {
        if (auto address = resultOf(child<AddressXMLImport>(kAddressSlot))) {
            takeAddress(std::move(address));
        }
    } else if (element == Tags::kPhone) {
        addTo(phones, resultOf(child<PhoneXMLImport>(kPhoneSlot)));
    } else if (element == Tags::kWeb) {
        addTo(webAddresses, resultOf(child<WebXMLImport>(kWebSlot)));
    } else {
        return false;
    }
    return true;
}

} // namespace tavmesh
