/*
 * Keeps a phone's number and name as text and its category as an optional number; the owner links
 * come from OwnedObject.
 */
#pragma once

#include "partnership/model/OwnedObject.h"

namespace tavmesh {

// A phone of a profile or of a company.
class Phone : public OwnedObject {
public:
    static constexpr const char* kEntityName = "Phone";
    // Slots 2 to 4, after oid and version. kName is 3 here but 2 in Company, so the constants are
    // not interchangeable.
    enum Attribute { kNumber = BasicPersistentObject::kAttributeCount, kName, kCategory };

    using OwnedObject::OwnedObject;

    QString number() const { return text(kNumber); }
    void setNumber(const QString& v) { setText(kNumber, v); }
    QString name() const { return text(kName); }
    void setName(const QString& v) { setText(kName, v); }
    std::optional<qint32> category() const { return int32(kCategory); }
    void setCategory(std::optional<qint32> v) { setInt32(kCategory, v); }
};

} // namespace tavmesh
