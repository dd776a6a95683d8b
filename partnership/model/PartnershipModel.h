#pragma once

#include "partnership/store/ObjectModel.h"

namespace tavmesh {

// The object model of the partnership store: its sixteen entities, built once.
class PartnershipModel {
public:
    // Kept in the store file; a file of another version is not opened.
    static constexpr int kVersion = 1;

    // Null only if the declarations do not fit together (the error says why).
    static const ObjectModel* model(QString* error = nullptr);
};

} // namespace tavmesh
