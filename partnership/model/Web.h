/*
 * Names and types the numbered attributes of a stored web address, which the base class keeps.
 */
#pragma once

#include "partnership/model/OwnedObject.h"

namespace tavmesh {

// A web address of a profile or of a company.
class Web : public OwnedObject {
public:
    static constexpr const char* kEntityName = "Web";
    // Counts on from the inherited attributes, so inserting or reordering enumerators changes
    // which stored field each accessor reads.
    enum Attribute { kAddress = BasicPersistentObject::kAttributeCount, kName, kCategory };

    using OwnedObject::OwnedObject;

    QString address() const { return text(kAddress); }
    void setAddress(const QString& v) { setText(kAddress, v); }
    QString name() const { return text(kName); }
    void setName(const QString& v) { setText(kName, v); }
    // Nullopt means no category, which differs from category 0.
    std::optional<qint32> category() const { return int32(kCategory); }
    void setCategory(std::optional<qint32> v) { setInt32(kCategory, v); }
};

} // namespace tavmesh
