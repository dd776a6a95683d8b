#pragma once

#include "discovery/NetAddressInfo.h"

namespace tavmesh {

// Listener of the network interface monitor. Called on the thread that runs the check (or, for
// the first interfaceUp, on the thread that adds the listener) with the monitor's locks held: an
// implementation must not wait for work that needs the monitor on another thread.
class NetChangeListener {
public:
    virtual ~NetChangeListener() = default;
    // The interfaces that went away.
    virtual void interfaceDown(const NetAddressInfoList& interfaces) = 0;
    // The interfaces that came up.
    virtual void interfaceUp(const NetAddressInfoList& interfaces) = 0;
    // The interfaces whose address changed, with their new address.
    virtual void interfaceChange(const NetAddressInfoList& interfaces) = 0;
};

} // namespace tavmesh
