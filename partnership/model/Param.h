/*
 * Stores a named value in one of four typed slots, beside a number for its type. Each setter
 * writes a single slot, so the caller has to keep paramType in step with the value it sets.
 */
#pragma once

#include "partnership/model/BasicPersistentObject.h"

namespace tavmesh {

// A typed name/value pair held in a persistent object's params.
class Param : public BasicPersistentObject {
public:
    static constexpr const char* kEntityName = "Param";
    // Runs from 2 for kParamName to 7 for kByteArrayValue, after oid and version.
    enum Attribute {
        kParamName = BasicPersistentObject::kAttributeCount,
        kParamType,
        kIntValue,
        kBoolValue,
        kStringValue,
        kByteArrayValue
    };

    using BasicPersistentObject::BasicPersistentObject;

    QString paramName() const { return text(kParamName); }
    void setParamName(const QString& v) { setText(kParamName, v); }
    std::optional<qint32> paramType() const { return int32(kParamType); }
    void setParamType(std::optional<qint32> v) { setInt32(kParamType, v); }
    std::optional<qint32> intValue() const { return int32(kIntValue); }
    void setIntValue(std::optional<qint32> v) { setInt32(kIntValue, v); }
    // Three states: true, false and not set.
    std::optional<bool> boolValue() const { return boolean(kBoolValue); }
    void setBoolValue(std::optional<bool> v) { setBoolean(kBoolValue, v); }
    QString stringValue() const { return text(kStringValue); }
    void setStringValue(const QString& v) { setText(kStringValue, v); }
    // An empty array and no array are different values here, which a plain QByteArray return would
    // blur.
    std::optional<QByteArray> byteArrayValue() const { return bytes(kByteArrayValue); }
    void setByteArrayValue(const std::optional<QByteArray>& v) { setBytes(kByteArrayValue, v); }
};

} // namespace tavmesh
