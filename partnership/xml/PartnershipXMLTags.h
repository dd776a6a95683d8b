/*
 * Holds the element names that the partnership XML writer and readers have to agree on. Names of
 * elements that stand for an object begin with a capital, names of their fields with a small
 * letter. Readers such as UserProfileXMLImport compare an incoming name with these constants, and
 * the comparison respects case. A changed spelling reaches both sides at once, but text written
 * earlier no longer matches it.
 */
#pragma once

#include <QLatin1String>

namespace tavmesh {

// The element names of partnership XML, shared by its writer and its readers.
struct PartnershipXMLTags {
    // The two lines the exporter writes for a basic persistent object. On import the oid also
    // gives the owner for whom a phone or web address is made.
    static constexpr QLatin1String kOid{"oid"};
    static constexpr QLatin1String kVersion{"version"};

    static constexpr QLatin1String kParam{"Param"};
    static constexpr QLatin1String kParamName{"paramName"};
    static constexpr QLatin1String kParamType{"paramType"};
    // Each kind of value has an element name of its own; the XML carries no attributes that could
    // tell them apart.
    static constexpr QLatin1String kStringValue{"stringValue"};
    static constexpr QLatin1String kIntValue{"intValue"};
    static constexpr QLatin1String kBoolValue{"boolValue"};
    static constexpr QLatin1String kByteArrayValue{"byteArrayValue"};

    static constexpr QLatin1String kWeb{"Web"};
    static constexpr QLatin1String kPhone{"Phone"};
    static constexpr QLatin1String kCategory{"category"};
    static constexpr QLatin1String kName{"name"};
    // Differs from kAddressObject only in the case of its first letter: this one is a text field,
    // the other a whole object. Swapping them still compiles.
    static constexpr QLatin1String kAddress{"address"};
    static constexpr QLatin1String kNumber{"number"};

    static constexpr QLatin1String kDevice{"Device"};
    static constexpr QLatin1String kUserProvidedName{"userProvidedName"};
    static constexpr QLatin1String kManufacturer{"manufacturer"};
    static constexpr QLatin1String kModel{"model"};
    static constexpr QLatin1String kDevConnectivity{"devConnectivity"};
    static constexpr QLatin1String kDevType{"devType"};

    static constexpr QLatin1String kAddressObject{"Address"};
    static constexpr QLatin1String kZipcode{"zipcode"};
    static constexpr QLatin1String kState{"state"};
    static constexpr QLatin1String kCity{"city"};
    static constexpr QLatin1String kCountry{"country"};
    static constexpr QLatin1String kStreet{"street"};

    static constexpr QLatin1String kCompany{"Company"};

    static constexpr QLatin1String kUserProfile{"UserProfile"};
    static constexpr QLatin1String kFirstName{"firstName"};
    static constexpr QLatin1String kLastName{"lastName"};
    static constexpr QLatin1String kSalutation{"salutation"};
    static constexpr QLatin1String kGenderIsMale{"genderIsMale"};
    static constexpr QLatin1String kBirthdate{"birthdate"};

    static constexpr QLatin1String kGroupContainer{"GroupContainer"};
    static constexpr QLatin1String kTitle{"title"};
    // A group carries only the id of its root item, since the item tree is exported separately
    // from that item.
    static constexpr QLatin1String kRootItemId{"rootItemId"};

    static constexpr QLatin1String kGroupItem{"GroupItem"};
    static constexpr QLatin1String kItemName{"itemName"};
    static constexpr QLatin1String kItemDescr{"itemDescr"};
    static constexpr QLatin1String kItemTitle{"itemTitle"};
    static constexpr QLatin1String kStartDate{"startDate"};
    static constexpr QLatin1String kEndDate{"endDate"};

    static constexpr QLatin1String kGroupMembership{"GroupMembership"};
    static constexpr QLatin1String kGroupId{"groupId"};
    static constexpr QLatin1String kUserId{"userId"};
    static constexpr QLatin1String kCreationDate{"creationDate"};

    static constexpr QLatin1String kItemMembership{"ItemMembership"};
    static constexpr QLatin1String kGroupItemId{"groupItemId"};
};

} // namespace tavmesh
