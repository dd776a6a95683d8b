/*
 * Writes partnership objects as XML text, with an element per object and a child element per
 * attribute. A public function builds a Writer for one call, runs one of its methods and takes the
 * finished string; the methods for compound objects call those for their parts. A filter becomes a
 * set of oids that the Writer consults before it writes a filterable object. When that set cannot
 * be read, the functions returning a plain string give empty text and those returning an optional
 * give nullopt.
 */
#include "partnership/xml/PartnershipXMLExport.h"

#include "core/Base64.h"
#include "core/Extensions.h"
#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/Filter.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/ItemMembership.h"
#include "partnership/model/Param.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "partnership/xml/PartnershipXMLTags.h"

#include <QSet>
#include <vector>

namespace tavmesh {

using xml = PartnershipXMLTags;

namespace {

constexpr int kNoQuote = -1;

// Writes one object's text; with a list, only what it names.
class Writer {
public:
    // The set is borrowed and must outlive the writer. Null lets everything through, whereas an
    // empty set leaves out every object that is checked.
    explicit Writer(const QSet<QString>* listed = nullptr) : listed_(listed) {}

    // Moves the text out, so it is called once, after the last write.
    QString take() { return std::move(out_); }
    bool allows(const QString& oid) const { return listed_ == nullptr || listed_->contains(oid); }

    void open(QLatin1String tag) {
        startTag(tag);
        out_ += u'\n';
    }
    void close(QLatin1String tag) {
        endTag(tag);
        out_ += u'\n';
    }
    // A null value is written as "(null)" and an empty one as an empty element, which keeps the
    // two apart in the text.
    void text(QLatin1String tag, const QString& value, bool lineFeed = true) {
        startTag(tag);
        out_ +=
            value.isNull() ? QStringLiteral("(null)") : Extensions::writeEscapedWithQuote(value, kNoQuote);
        endTag(tag);
        if (lineFeed) {
            out_ += u'\n';
        }
    }
    // An unset number is written as 0, so the text does not tell it from a real zero. The line
    // feed comes from close.
    void number(QLatin1String tag, std::optional<qint32> value) {
        startTag(tag);
        out_ += QString::number(value.value_or(0));
        close(tag);
    }
    void flag(QLatin1String tag, std::optional<bool> value) { number(tag, value.value_or(false) ? 1 : 0); }
    void bytes(QLatin1String tag, const std::optional<QByteArray>& value) {
        // An unset array is encoded like an empty one.
        startTag(tag);
        out_ += Base64::encode(value.value_or(QByteArray()));
        close(tag);
    }

    void basic(const BasicPersistentObject& o) {
        text(xml::kOid, o.oid());
        text(xml::kVersion, o.version());
    }
    // The shared head of an object: oid, version, then its parameters. It does not check the
    // object itself, which is up to the caller, but it does check each parameter, because param
    // writes without asking the list.
    void persistent(const PersistentObject& o) {
        basic(o);
        for (const auto& p : o.params()) {
            if (allows(p->oid())) {
                param(*p);
            }
        }
    }

    void param(const Param& p) {
        open(xml::kParam);
        basic(p);
        text(xml::kParamName, p.paramName());
        number(xml::kParamType, p.paramType());
        text(xml::kStringValue, p.stringValue());
        number(xml::kIntValue, p.intValue());
        flag(xml::kBoolValue, p.boolValue());
        bytes(xml::kByteArrayValue, p.byteArrayValue());
        close(xml::kParam);
    }
    void web(const Web& w) {
        if (!allows(w.oid())) {
            return;
        }
        open(xml::kWeb);
        persistent(w);
        number(xml::kCategory, w.category());
        text(xml::kName, w.name());
        text(xml::kAddress, w.address());
        close(xml::kWeb);
    }
    void phone(const Phone& p) {
        if (!allows(p.oid())) {
            return;
        }
        open(xml::kPhone);
        persistent(p);
        number(xml::kCategory, p.category());
        text(xml::kName, p.name());
        text(xml::kNumber, p.number());
        close(xml::kPhone);
    }
    void device(const Device& d) {
        if (!allows(d.oid())) {
            return;
        }
        open(xml::kDevice);
        persistent(d);
        text(xml::kUserProvidedName, d.userProvidedName(), false); // the next field shares its line
        text(xml::kManufacturer, d.manufacturer());
        text(xml::kModel, d.model());
        number(xml::kDevConnectivity, d.devConnectivity());
        number(xml::kDevType, d.devType());
        close(xml::kDevice);
    }
    void address(const Address& a) {
        if (!allows(a.oid())) {
            return;
        }
        open(xml::kAddressObject);
        persistent(a);
        text(xml::kZipcode, a.zipcode());
        text(xml::kState, a.state());
        text(xml::kCity, a.city());
        text(xml::kCountry, a.country());
        text(xml::kStreet, a.street());
        close(xml::kAddressObject);
    }
    void company(const Company& c) {
        // The check covers the whole subtree: a company that is not listed hides its address,
        // phones and web addresses even when those are listed. The parts of a listed company are
        // still checked one by one.
        if (!allows(c.oid())) {
            return;
        }
        open(xml::kCompany);
        persistent(c);
        text(xml::kName, c.name());
        // A company without an address gets no element for it, and the importer then sets a null
        // address.
        if (const auto a = c.address()) {
            address(*a);
        }
        each(c.phones(), &Writer::phone);
        each(c.webAddresses(), &Writer::web);
        close(xml::kCompany);
    }
    void profileFields(const UserProfile& p) {
        text(xml::kFirstName, p.firstName());
        text(xml::kLastName, p.lastName());
        text(xml::kSalutation, p.salutation());
        flag(xml::kGenderIsMale, p.genderIsMale());
        number(xml::kBirthdate, p.birthdate());
    }
    void profile(const UserProfile& p) {
        // As with a company, an unlisted profile takes all its nested objects with it.
        if (!allows(p.oid())) {
            return;
        }
        open(xml::kUserProfile);
        persistent(p);
        profileFields(p);
        each(p.phones(), &Writer::phone);
        each(p.addresses(), &Writer::address);
        each(p.userDevices(), &Writer::device);
        each(p.webAddresses(), &Writer::web);
        each(p.userCompanies(), &Writer::company);
        close(xml::kUserProfile);
    }
    // This method and the ones for memberships and item trees do not check their own object
    // against the list. They are reached through whole, which sets no list; a filtered export of
    // them would need the check added.
    void group(const GroupContainer& g) {
        open(xml::kGroupContainer);
        persistent(g);
        text(xml::kTitle, g.title());
        text(xml::kRootItemId, g.rootItemId());
        close(xml::kGroupContainer);
    }
    void itemMembership(const ItemMembership& m) {
        open(xml::kItemMembership);
        persistent(m);
        text(xml::kGroupItemId, m.groupItemId());
        number(xml::kCreationDate, m.creationDate());
        close(xml::kItemMembership);
    }
    void membership(const GroupMembership& m) {
        open(xml::kGroupMembership);
        persistent(m);
        // Both ids must go out before the registrations, because the importer of a nested
        // registration takes them from the enclosing membership and needs them already read.
        text(xml::kGroupId, m.groupId());
        text(xml::kUserId, m.userId());
        number(xml::kCreationDate, m.creationDate());
        each(m.registrations(), &Writer::itemMembership);
        close(xml::kGroupMembership);
    }
    // Depth first without recursion; an item already written is not entered again.
    void itemTree(const GroupItem& root) {
        // An item whose start tag is written but whose end tag is not: its child list and the
        // index of the next child to visit.
        struct Frame {
            QList<std::shared_ptr<GroupItem>> children;
            qsizetype next = 0;
        };
        std::vector<Frame> path;
        // Items are told apart by address, not by oid. A shared item is therefore written once,
        // under the first parent that reaches it, and a cycle comes to an end.
        QSet<const GroupItem*> written;
        // Writes the start tag and the item's own fields and leaves the element open; the loop
        // below closes it after the children.
        auto enter = [&](const GroupItem& item) {
            written.insert(&item);
            open(xml::kGroupItem);
            persistent(item);
            text(xml::kItemName, item.itemName());
            text(xml::kItemDescr, item.itemDescr());
            text(xml::kItemTitle, item.itemTitle());
            number(xml::kStartDate, item.startDate());
            number(xml::kEndDate, item.endDate());
            path.push_back({item.childItems(), 0});
        };
        enter(root);
        // For A with children B and C, A opens, B opens and closes, C opens and closes, and A
        // closes once its index has reached 2.
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next == top.children.size()) {
                close(xml::kGroupItem);
                path.pop_back();
                continue;
            }
            // The index moves on before the child is entered, because enter pushes to path and may
            // leave top dangling; top must not be used after that call.
            const auto child = top.children[top.next++];
            if (!written.contains(child.get())) {
                enter(*child);
            }
        }
    }

private:
    void startTag(QLatin1String tag) {
        out_ += u'<';
        out_ += tag;
        out_ += u'>';
    }
    void endTag(QLatin1String tag) {
        out_ += QLatin1String("</");
        out_ += tag;
        out_ += u'>';
    }
    // Writes the objects in list order. Any check against the filter is left to the method called,
    // and the pointers must not be null.
    template <class T> void each(const QList<std::shared_ptr<T>>& objects, void (Writer::*write)(const T&)) {
        for (const auto& o : objects) {
            (this->*write)(*o);
        }
    }

    const QSet<QString>* listed_;
    QString out_;
};

// The filter's oid list as a set; nothing when it cannot be read. No filter: an unset list.
std::optional<std::optional<QSet<QString>>> listOf(const std::shared_ptr<Filter>& filter) {
    // The outer optional says whether the list could be read, the inner one whether there is a
    // filter. This returns a set outer value around an unset inner one, which differs from the
    // nullopt below.
    if (!filter) {
        return std::optional<QSet<QString>>();
    }
    const auto oids = PartnershipManager::oidsOfFilter(*filter);
    if (!oids) {
        return std::nullopt;
    }
    return std::optional<QSet<QString>>(QSet<QString>(oids->begin(), oids->end()));
}

// One object through an optional filter; left out (the empty text) when its list cannot be read.
template <class T>
QString filtered(const std::shared_ptr<T>& object, const std::shared_ptr<Filter>& filter,
                 void (Writer::*write)(const T&)) {
    const auto list = listOf(filter);
    // An object that its list does not name also ends as empty text, so a caller cannot tell these
    // cases apart.
    if (!object || !list) {
        return QStringLiteral("");
    }
    // The writer points into list, which therefore has to stay in scope until the text is taken.
    // An unset inner value becomes null, meaning no restriction.
    Writer w(*list ? &**list : nullptr);
    (w.*write)(*object);
    return w.take();
}

// Without a filter there is no list to fail, so empty text means a null object here.
template <class T> QString whole(const std::shared_ptr<T>& object, void (Writer::*write)(const T&)) {
    return filtered(object, nullptr, write);
}

} // namespace

QString
PartnershipXMLExport::exportBasicPersistentObjectToXML(const std::shared_ptr<BasicPersistentObject>& object) {
    // Gives just the oid and version elements, with no element of the object's own around them.
    return whole(object, &Writer::basic);
}

std::optional<QString>
PartnershipXMLExport::exportPersistentObjectToXML(const std::shared_ptr<PersistentObject>& object,
                                                  const std::shared_ptr<Filter>& filter) {
    // A null object is tested first, so it gives empty text even when the filter could not be
    // read.
    if (!object) {
        return QStringLiteral("");
    }
    const auto list = listOf(filter);
    if (!list) {
        return std::nullopt;
    }
    Writer w(*list ? &**list : nullptr);
    // Checked here because persistent does not ask the list about the object itself. As no object
    // element is opened, the result is a bare run of oid, version and parameters.
    if (w.allows(object->oid())) {
        w.persistent(*object);
    }
    return w.take();
}

QString PartnershipXMLExport::exportParamToXML(const std::shared_ptr<Param>& param) {
    return whole(param, &Writer::param);
}

QString PartnershipXMLExport::exportWebToXML(const std::shared_ptr<Web>& web,
                                             const std::shared_ptr<Filter>& filter) {
    return filtered(web, filter, &Writer::web);
}

QString PartnershipXMLExport::exportPhoneToXML(const std::shared_ptr<Phone>& phone,
                                               const std::shared_ptr<Filter>& filter) {
    return filtered(phone, filter, &Writer::phone);
}

QString PartnershipXMLExport::exportDeviceToXML(const std::shared_ptr<Device>& device,
                                                const std::shared_ptr<Filter>& filter) {
    return filtered(device, filter, &Writer::device);
}

QString PartnershipXMLExport::exportAddressToXML(const std::shared_ptr<Address>& address,
                                                 const std::shared_ptr<Filter>& filter) {
    return filtered(address, filter, &Writer::address);
}

QString PartnershipXMLExport::exportCompanyToXML(const std::shared_ptr<Company>& company,
                                                 const std::shared_ptr<Filter>& filter) {
    return filtered(company, filter, &Writer::company);
}

QString PartnershipXMLExport::exportItemMembershipToXML(const std::shared_ptr<ItemMembership>& membership) {
    return whole(membership, &Writer::itemMembership);
}

QString PartnershipXMLExport::exportUserProfileToXML(const std::shared_ptr<UserProfile>& profile) {
    return whole(profile, &Writer::profile);
}

std::optional<QString>
PartnershipXMLExport::exportUserProfileToXMLFilteredBy(const std::shared_ptr<Filter>& filter) {
    const auto manager = PartnershipManager::fromFacade();
    if (!manager) {
        return std::nullopt;
    }
    return exportUserProfileToXMLFilteredBy(filter, *manager);
}

std::optional<QString>
PartnershipXMLExport::exportUserProfileToXMLFilteredBy(const std::shared_ptr<Filter>& filter,
                                                       const PartnershipManager& manager) {
    // The filter also names the profile to export, so without one there is nothing to write. In
    // the other exports a missing filter means no restriction.
    if (!filter) {
        return QStringLiteral("");
    }
    const auto profile = manager.getUserProfile(filter->personalProfileId());
    // The filter is not null at this point, so a list that was read has its inner set, and the
    // double dereference below is valid.
    const auto list = listOf(filter);
    if (!profile || !list) {
        return std::nullopt;
    }
    // The filter is read as stored, not cleaned first.
    Writer w(&**list);
    // The profile's own oid must be on the list too; otherwise the result is empty text, not
    // nullopt.
    w.profile(*profile);
    return w.take();
}

QString PartnershipXMLExport::exportGroupToXML(const std::shared_ptr<GroupContainer>& group) {
    return whole(group, &Writer::group);
}

QString PartnershipXMLExport::exportMembershipToXML(const std::shared_ptr<GroupMembership>& membership) {
    return whole(membership, &Writer::membership);
}

QString PartnershipXMLExport::exportGroupItemToXML(const std::shared_ptr<GroupItem>& item) {
    // Writes the item with its whole subtree, as the importer of group items reads it.
    return whole(item, &Writer::itemTree);
}

} // namespace tavmesh
