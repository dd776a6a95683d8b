/*
 * Adds a list of params to the oid and version of the base class, so that entities can carry extra
 * named values without attributes of their own for them.
 */
#pragma once

#include "partnership/model/BasicPersistentObject.h"
#include "partnership/model/Param.h"

namespace tavmesh {

// The base of every entity that carries parameters.
class PersistentObject : public BasicPersistentObject {
public:
    static constexpr const char* kEntityName = "PersistentObject";
    // kRelationshipCount is 1, where derived classes start their relationships; a new one placed
    // before it moves theirs up.
    enum Relationship { kParams, kRelationshipCount };

    using BasicPersistentObject::BasicPersistentObject;

    QList<std::shared_ptr<Param>> params() const { return many<Param>(kParams); }
    void setParams(const QList<std::shared_ptr<Param>>& params) { setMany(kParams, params); }
    void addParamsObject(const std::shared_ptr<Param>& param) { addObject(kParams, param.get()); }
    void removeParamsObject(const std::shared_ptr<Param>& param) { removeObject(kParams, param.get()); }
    // Adds to the present params, whereas setParams hands over a complete list.
    void addParams(const QList<std::shared_ptr<Param>>& params);
    void removeParams(const QList<std::shared_ptr<Param>>& params);
};

} // namespace tavmesh
