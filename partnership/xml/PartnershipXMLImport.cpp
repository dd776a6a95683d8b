/*
 * Turns partnership XML into new store objects by way of one shared routine, run. Each public
 * operation only names the importer of its entity; run hands that importer to a fresh ImportParser
 * as delegate, feeds it the text as UTF-8 and returns what the importer holds at the end. The user
 * profile takes one more step, a check of the whole text beforehand.
 */
#include "partnership/xml/PartnershipXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/xml/AddressXMLImport.h"
#include "partnership/xml/CompanyXMLImport.h"
#include "partnership/xml/DeviceXMLImport.h"
#include "partnership/xml/GroupContainerXMLImport.h"
#include "partnership/xml/GroupItemXMLImport.h"
#include "partnership/xml/GroupMembershipXMLImport.h"
#include "partnership/xml/ImportParser.h"
#include "partnership/xml/ItemMembershipXMLImport.h"
#include "partnership/xml/ParamXMLImport.h"
#include "partnership/xml/PhoneXMLImport.h"
#include "partnership/xml/UserProfileXMLImport.h"
#include "partnership/xml/WebXMLImport.h"

namespace tavmesh {

// The argument is tested before it is moved from. When the facade has no manager either, manager_
// stays null and every import returns null.
PartnershipXMLImport::PartnershipXMLImport(std::shared_ptr<PartnershipManager> manager)
    : LoggableObject(QStringLiteral("PartnershipXMLImport")),
      manager_(manager ? std::move(manager) : PartnershipManager::fromFacade()) {}

// Defined here because the header only declares ImportParser, and the unique_ptr needs the full
// type to delete it.
PartnershipXMLImport::~PartnershipXMLImport() = default;

template <class Importer> auto PartnershipXMLImport::run(const QString& xml) {
    using Result = std::decay_t<decltype(std::declval<Importer>().result())>;
    // Only a null text stops here; an empty one that is not null goes on to the parser.
    if (xml.isNull() || !manager_) {
        return Result();
    }
    parser = std::make_unique<ImportParser>(*manager_);
    Importer importer;
    parser->setDelegate(&importer);
    const bool parsed = parser->parse(xml.toUtf8());
    // The parser stays in the member until the next import, while the importer dies on return, so
    // the pointer to it must be cleared.
    parser->setDelegate(nullptr);
    return parsed ? importer.result() : Result();
}

std::shared_ptr<Param> PartnershipXMLImport::importParamFromXML(const QString& xml) {
    return run<ParamXMLImport>(xml);
}

std::shared_ptr<Web> PartnershipXMLImport::importWebFromXML(const QString& xml) {
    return run<WebXMLImport>(xml);
}

std::shared_ptr<Phone> PartnershipXMLImport::importPhoneFromXML(const QString& xml) {
    return run<PhoneXMLImport>(xml);
}

std::shared_ptr<Device> PartnershipXMLImport::importDeviceFromXML(const QString& xml) {
    return run<DeviceXMLImport>(xml);
}

std::shared_ptr<Address> PartnershipXMLImport::importAddressFromXML(const QString& xml) {
    return run<AddressXMLImport>(xml);
}

std::shared_ptr<Company> PartnershipXMLImport::importCompanyFromXML(const QString& xml) {
    return run<CompanyXMLImport>(xml);
}

std::shared_ptr<UserProfile> PartnershipXMLImport::importUserProfileFromXML(const QString& xml) {
    // Creating the profile can replace a cached one, and an error further down the text would come
    // too late to prevent that.
    if (xml.isNull() || !ImportParser::isWellFormed(xml.toUtf8())) {
        return nullptr;
    }
    return run<UserProfileXMLImport>(xml);
}

std::shared_ptr<GroupContainer> PartnershipXMLImport::importGroupFromXML(const QString& xml) {
    return run<GroupContainerXMLImport>(xml);
}

std::shared_ptr<GroupItem> PartnershipXMLImport::importGroupItemFromXML(const QString& xml) {
    return run<GroupItemXMLImport>(xml);
}

std::shared_ptr<GroupMembership> PartnershipXMLImport::importMembershipFromXML(const QString& xml) {
    return run<GroupMembershipXMLImport>(xml);
}

std::shared_ptr<ItemMembership> PartnershipXMLImport::importItemMembershipFromXML(const QString& xml) {
    return run<ItemMembershipXMLImport>(xml);
}

} // namespace tavmesh
