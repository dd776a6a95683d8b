/*
 * Declares the entities of the store, with their attributes, links and delete rules, and builds
 * them into one shared ObjectModel. The first call of model() constructs the static Built, which
 * runs declare() and then finish(); later calls reuse that result, good or bad. The enum constants
 * of the entity classes serve as indexes here, so the accessors in those classes and the
 * declarations below must change together.
 */
#include "partnership/model/PartnershipModel.h"

#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/DatabaseConfiguration.h"
#include "partnership/model/Device.h"
#include "partnership/model/Filter.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/ItemMembership.h"
#include "partnership/model/PartnerAndFilter.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"

namespace tavmesh {

namespace {

using A = AttributeType;

// Makes a function that creates an empty T for an entity. T needs a constructor taking the
// description, which the entity classes inherit through their using lines.
template <class T> EntityDescription::Factory factory() {
    return [](const EntityDescription& e) { return std::make_shared<T>(e); };
}

// The false marks a single target. The inverse is the name of the relationship on the target that
// points back, as address on Company and company on Address name each other.
RelationshipDescription toOne(const char* name, const char* target, const char* inverse) {
    return {QString::fromLatin1(name), QString::fromLatin1(target), false, QString::fromLatin1(inverse)};
}

// The rule matters when the owner is deleted. It defaults to Nullify, so a relationship whose
// targets must go with the owner has to pass Cascade.
RelationshipDescription toMany(const char* name, const char* target, const char* inverse,
                               DeleteRule rule = DeleteRule::Nullify) {
    return {QString::fromLatin1(name), QString::fromLatin1(target), true, QString::fromLatin1(inverse), rule};
}

// A link without inverse that goes when its target goes.
RelationshipDescription link(const char* name, const char* target) {
    // With no inverse, the target has no list of the links that point to it.
    RelationshipDescription r{QString::fromLatin1(name), QString::fromLatin1(target), false, QString()};
    // Set after construction because the other helpers leave this flag at its default; it makes
    // the link's owner go when the target is deleted.
    r.goesWithTarget = true;
    return r;
}

// Lets the declarations of one entity be chained. It holds references to the model and to the
// entity's description, and is a temporary that lives until the semicolon, so the description is
// no longer used once the next entity is added.
struct Builder {
    ObjectModel& m;
    EntityDescription& e;
    // The index must be the enum constant that the class's accessors use, and the type must match
    // the accessor: A::Int32 for int32, A::Text for text.
    Builder& attribute(int index, const char* name, A type) {
        m.addAttribute(e, index, QString::fromLatin1(name), type);
        return *this;
    }
    Builder& relationship(int index, RelationshipDescription r) {
        // The description came in by value, so it can be moved on without a copy.
        m.addRelationship(e, index, std::move(r));
        return *this;
    }
};

// Adds an entity and returns the builder for its members. Without a factory, make stays empty.
Builder entity(ObjectModel& m, const char* name, const char* parent, EntityDescription::Factory make = {}) {
    return {m, m.addEntity(QString::fromLatin1(name), QString::fromLatin1(parent), std::move(make))};
}

// Each parent entity is declared ahead of those that derive from it. Relationship targets are
// given by name and may come later: UserProfile names Phone before Phone is declared, so finish()
// can only run after the whole list.
void declare(ObjectModel& m) {
    // No factory here or for PersistentObject: both serve as parents of other entities and the
    // model is given no way to create them.
    entity(m, BasicPersistentObject::kEntityName, "")
        .attribute(BasicPersistentObject::kOid, "oid", A::Text)
        .attribute(BasicPersistentObject::kVersion, "version", A::Text);
    // Derives from BasicPersistentObject and not from PersistentObject, so a param has no params
    // of its own.
    entity(m, Param::kEntityName, BasicPersistentObject::kEntityName, factory<Param>())
        .attribute(Param::kParamName, "paramName", A::Text)
        .attribute(Param::kParamType, "paramType", A::Int32)
        .attribute(Param::kIntValue, "intValue", A::Int32)
        .attribute(Param::kBoolValue, "boolValue", A::Boolean)
        .attribute(Param::kStringValue, "stringValue", A::Text)
        .attribute(Param::kByteArrayValue, "byteArrayValue", A::Bytes);
    // One-sided: Param declares no relationship, so a param cannot be asked for its owner.
    // Entities that name PersistentObject as parent share this declaration at index 0.
    entity(m, PersistentObject::kEntityName, BasicPersistentObject::kEntityName)
        .relationship(PersistentObject::kParams, toMany("params", Param::kEntityName, ""));
    // Each list names userProfile as its inverse, and the target must name the list in return:
    // phones here matches the inverse phones on Phone. Renaming one end means changing the other.
    // None of the five passes Cascade.
    entity(m, UserProfile::kEntityName, PersistentObject::kEntityName, factory<UserProfile>())
        .attribute(UserProfile::kFirstName, "firstName", A::Text)
        .attribute(UserProfile::kLastName, "lastName", A::Text)
        .attribute(UserProfile::kSalutation, "salutation", A::Text)
        .attribute(UserProfile::kGenderIsMale, "genderIsMale", A::Boolean)
        .attribute(UserProfile::kBirthdate, "birthdate", A::Int32)
        .relationship(UserProfile::kPhones, toMany("phones", Phone::kEntityName, "userProfile"))
        .relationship(UserProfile::kAddresses, toMany("addresses", Address::kEntityName, "userProfile"))
        .relationship(UserProfile::kUserDevices, toMany("userDevices", Device::kEntityName, "userProfile"))
        .relationship(UserProfile::kUserCompanies,
                      toMany("userCompanies", Company::kEntityName, "userProfile"))
        .relationship(UserProfile::kWebAddresses, toMany("webAddresses", Web::kEntityName, "userProfile"));
    // phones and webAddresses repeat names used on UserProfile, but their inverse is company, so
    // the two sets of links stay apart.
    entity(m, Company::kEntityName, PersistentObject::kEntityName, factory<Company>())
        .attribute(Company::kName, "name", A::Text)
        .relationship(Company::kPhones, toMany("phones", Phone::kEntityName, "company"))
        .relationship(Company::kWebAddresses, toMany("webAddresses", Web::kEntityName, "company"))
        .relationship(Company::kAddress, toOne("address", Address::kEntityName, "company"))
        .relationship(Company::kUserProfile, toOne("userProfile", UserProfile::kEntityName, "userCompanies"));
    // The parent is PersistentObject because OwnedObject is no entity. Its two links are therefore
    // declared again for each class that derives from it, at the same indexes 1 and 2 but with a
    // different inverse, here address and addresses.
    entity(m, Address::kEntityName, PersistentObject::kEntityName, factory<Address>())
        .attribute(Address::kStreet, "street", A::Text)
        .attribute(Address::kCity, "city", A::Text)
        .attribute(Address::kState, "state", A::Text)
        .attribute(Address::kZipcode, "zipcode", A::Text)
        .attribute(Address::kCountry, "country", A::Text)
        .relationship(OwnedObject::kCompany, toOne("company", Company::kEntityName, "address"))
        .relationship(OwnedObject::kUserProfile, toOne("userProfile", UserProfile::kEntityName, "addresses"));
    // Both owner links lead back to a list called phones, one on Company and one on UserProfile.
    entity(m, Phone::kEntityName, PersistentObject::kEntityName, factory<Phone>())
        .attribute(Phone::kNumber, "number", A::Text)
        .attribute(Phone::kName, "name", A::Text)
        .attribute(Phone::kCategory, "category", A::Int32)
        .relationship(OwnedObject::kCompany, toOne("company", Company::kEntityName, "phones"))
        .relationship(OwnedObject::kUserProfile, toOne("userProfile", UserProfile::kEntityName, "phones"));
    // Web's address is a text attribute, unrelated to the Address entity.
    entity(m, Web::kEntityName, PersistentObject::kEntityName, factory<Web>())
        .attribute(Web::kAddress, "address", A::Text)
        .attribute(Web::kName, "name", A::Text)
        .attribute(Web::kCategory, "category", A::Int32)
        .relationship(OwnedObject::kCompany, toOne("company", Company::kEntityName, "webAddresses"))
        .relationship(OwnedObject::kUserProfile,
                      toOne("userProfile", UserProfile::kEntityName, "webAddresses"));
    // Linked to a profile only, so it has no company relationship.
    entity(m, Device::kEntityName, PersistentObject::kEntityName, factory<Device>())
        .attribute(Device::kUserProvidedName, "userProvidedName", A::Text)
        .attribute(Device::kManufacturer, "manufacturer", A::Text)
        .attribute(Device::kModel, "model", A::Text)
        .attribute(Device::kDevConnectivity, "devConnectivity", A::Int32)
        .attribute(Device::kDevType, "devType", A::Int32)
        .relationship(Device::kUserProfile, toOne("userProfile", UserProfile::kEntityName, "userDevices"));
    // rootItemId is text, not a relationship, so no delete rule leads from a group to its item
    // tree.
    entity(m, GroupContainer::kEntityName, PersistentObject::kEntityName, factory<GroupContainer>())
        .attribute(GroupContainer::kTitle, "title", A::Text)
        .attribute(GroupContainer::kRootItemId, "rootItemId", A::Text);
    // The entity is its own target. Cascade on childItems repeats at each level: deleting an item
    // deletes its children, whose own childItems then do the same. parentItem has no such rule, so
    // deletion does not climb.
    entity(m, GroupItem::kEntityName, PersistentObject::kEntityName, factory<GroupItem>())
        .attribute(GroupItem::kItemName, "itemName", A::Text)
        .attribute(GroupItem::kItemTitle, "itemTitle", A::Text)
        .attribute(GroupItem::kItemDescr, "itemDescr", A::Text)
        .attribute(GroupItem::kStartDate, "startDate", A::Int32)
        .attribute(GroupItem::kEndDate, "endDate", A::Int32)
        .relationship(GroupItem::kParentItem, toOne("parentItem", GroupItem::kEntityName, "childItems"))
        .relationship(GroupItem::kChildItems,
                      toMany("childItems", GroupItem::kEntityName, "parentItem", DeleteRule::Cascade));
    // Cascade takes the registrations along when the membership is deleted; deleting one
    // registration leaves the membership in place.
    entity(m, GroupMembership::kEntityName, PersistentObject::kEntityName, factory<GroupMembership>())
        .attribute(GroupMembership::kUserId, "userId", A::Text)
        .attribute(GroupMembership::kGroupId, "groupId", A::Text)
        .attribute(GroupMembership::kCreationDate, "creationDate", A::Int32)
        .relationship(GroupMembership::kRegistrations,
                      toMany("registrations", ItemMembership::kEntityName, "parent", DeleteRule::Cascade));
    // The item is known by id, so deleting a GroupItem does not reach its registrations through
    // this model.
    entity(m, ItemMembership::kEntityName, PersistentObject::kEntityName, factory<ItemMembership>())
        .attribute(ItemMembership::kGroupItemId, "groupItemId", A::Text)
        .attribute(ItemMembership::kCreationDate, "creationDate", A::Int32)
        .relationship(ItemMembership::kParent,
                      toOne("parent", GroupMembership::kEntityName, "registrations"));
    // Stands outside the PersistentObject tree, so its indexes start at 0 and it has no oid of its
    // own; the oids attribute is plain bytes.
    entity(m, Filter::kEntityName, "", factory<Filter>())
        .attribute(Filter::kName, "name", A::Text)
        .attribute(Filter::kPersonalProfileId, "personalProfileId", A::Text)
        .attribute(Filter::kOids, "oids", A::Bytes);
    // Both ends use link(), so the row goes when either the profile or the filter is deleted, and
    // neither of them shows the row among its own relationships.
    entity(m, PartnerAndFilter::kEntityName, "", factory<PartnerAndFilter>())
        .relationship(PartnerAndFilter::kPartner, link("partner", UserProfile::kEntityName))
        .relationship(PartnerAndFilter::kFilter, link("filter", Filter::kEntityName));
    entity(m, DatabaseConfiguration::kEntityName, "", factory<DatabaseConfiguration>())
        .attribute(DatabaseConfiguration::kPersonalProfile, "personalProfile", A::Text);
}

// Holds the finished model together with the outcome of building it. The members are initialized
// before the constructor body runs, so declare() gets a model that already has its version.
struct Built {
    ObjectModel model{PartnershipModel::kVersion};
    QString error;
    bool ok = false;
    Built() {
        declare(model);
        // Comes after declare(), when the names used as parents, targets and inverses have been
        // added; on failure the reason is kept in error.
        ok = model.finish(&error);
    }
};

} // namespace

const ObjectModel* PartnershipModel::model(QString* error) {
    // Built on the first call, and by one thread only, as the language guarantees for a local
    // static. A failed build is not tried again.
    static const Built built;
    // The error is written on failure only, so a caller's string keeps its old content on success;
    // null is allowed when the reason is not wanted.
    if (!built.ok && error != nullptr) {
        *error = built.error;
    }
    // The pointer leads into the static object: it stays valid until the program ends and must not
    // be deleted.
    return built.ok ? &built.model : nullptr;
}

} // namespace tavmesh
