#pragma once

namespace tavmesh {

// What the update operations of the partnership store answer.
enum PartnershipResult : int {
    PartnershipOK = 0,
    // The store's save failed (logged); the change stays pending.
    PartnershipSaveFailed = -2,
    // A missing argument, a required field unset, or a referenced object unknown.
    PartnershipInvalidArgument = -3,
    // An ownership check failed, or the personal profile named an unknown user.
    PartnershipOwnershipFailed = -4,
};

} // namespace tavmesh
