/*
 * Adds or removes several params by passing them one by one to the single-param methods; an empty
 * list changes nothing.
 */
#include "partnership/model/PersistentObject.h"

namespace tavmesh {

void PersistentObject::addParams(const QList<std::shared_ptr<Param>>& params) {
    for (const auto& p : params) {
        addParamsObject(p);
    }
}

void PersistentObject::removeParams(const QList<std::shared_ptr<Param>>& params) {
    for (const auto& p : params) {
        removeParamsObject(p);
    }
}

} // namespace tavmesh
