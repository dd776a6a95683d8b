// Reads any text with every partnership importer, over a store holding the personal profile "alice"
// and the group "g1", so that nothing an import may do is saved. Whatever an importer reads must be
// written and read back to the same text.
#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/ItemMembership.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "partnership/xml/PartnershipXMLExport.h"
#include "partnership/xml/PartnershipXMLImport.h"
#include "platform/Paths.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <functional>

using namespace tavmesh;

namespace {

QTemporaryDir* documents = nullptr;

// Reads the text, and what it gives written, read and written again: both writings must agree.
template <class T>
void check(PartnershipXMLImport& import, const QString& text,
           std::shared_ptr<T> (PartnershipXMLImport::*read)(const QString&),
           const std::function<QString(const std::shared_ptr<T>&)>& write) {
    const auto object = (import.*read)(text);
    if (!object) {
        return;
    }
    const QString once = write(object);
    const auto again = (import.*read)(once);
    if (!again) {
        fuzz::fail("a written object does not read back");
    }
    if (write(again) != once) {
        fuzz::fail("a written object reads back differently");
    }
}

template <class T>
std::function<QString(const std::shared_ptr<T>&)> filtered(QString (*write)(const std::shared_ptr<T>&,
                                                                            const std::shared_ptr<Filter>&)) {
    return [write](const std::shared_ptr<T>& o) { return write(o, nullptr); };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    documents = new QTemporaryDir;
    platform::Paths::setOverride(platform::Paths::Kind::Documents, documents->path());
    auto manager = PartnershipManager::create();
    auto alice = manager->createUserProfileWithUserID(QStringLiteral("alice"));
    manager->updateUserProfile(alice);
    manager->setPersonalID(QStringLiteral("alice"));
    manager->updateGroup(manager->createGroupContainerForGroupID(QStringLiteral("g1")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A manager of its own for each input: what the imports inserted, unsaved, goes with it.
    auto manager = PartnershipManager::create();
    PartnershipXMLImport import(manager);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    using X = PartnershipXMLExport;
    using I = PartnershipXMLImport;
    check<Param>(import, text, &I::importParamFromXML, &X::exportParamToXML);
    check<Web>(import, text, &I::importWebFromXML, filtered<Web>(&X::exportWebToXML));
    check<Phone>(import, text, &I::importPhoneFromXML, filtered<Phone>(&X::exportPhoneToXML));
    check<Device>(import, text, &I::importDeviceFromXML, filtered<Device>(&X::exportDeviceToXML));
    check<Address>(import, text, &I::importAddressFromXML, filtered<Address>(&X::exportAddressToXML));
    check<Company>(import, text, &I::importCompanyFromXML, filtered<Company>(&X::exportCompanyToXML));
    check<UserProfile>(import, text, &I::importUserProfileFromXML, &X::exportUserProfileToXML);
    check<GroupContainer>(import, text, &I::importGroupFromXML, &X::exportGroupToXML);
    check<GroupItem>(import, text, &I::importGroupItemFromXML, &X::exportGroupItemToXML);
    check<GroupMembership>(import, text, &I::importMembershipFromXML, &X::exportMembershipToXML);
    check<ItemMembership>(import, text, &I::importItemMembershipFromXML, &X::exportItemMembershipToXML);
    if (!manager->getUserProfile(QStringLiteral("alice")) || !manager->getGroup(QStringLiteral("g1"))) {
        fuzz::fail("an import changed what the store holds");
    }
    return 0;
}
