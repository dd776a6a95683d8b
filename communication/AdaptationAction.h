#pragma once

namespace tavmesh {

// Work the adaptation manager retries until it is done, on its own thread, while the device has a
// network address.
class AdaptationAction {
public:
    virtual ~AdaptationAction() = default;
    // True when the work is done and the action can be dropped; false to be tried again.
    virtual bool execute() = 0;
};

} // namespace tavmesh
