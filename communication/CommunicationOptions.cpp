/*
 * Copies options one by one through their accessors, because std::atomic members cannot be copied
 * as a whole.
 */
#include "communication/CommunicationOptions.h"

namespace tavmesh {

CommunicationOptions::CommunicationOptions(const CommunicationOptions& other) {
    *this = other;
}

// Each value is copied atomically, but not the set: concurrent setters can leave a mix of old and
// new.
CommunicationOptions& CommunicationOptions::operator=(const CommunicationOptions& other) {
    setKeepMessages(other.keepMessages());
    setForceNewTunnel(other.forceNewTunnel());
    setSelectClientConnection(other.selectClientConnection());
    setIsReliable(other.isReliable());
    setIsAuthenticated(other.isAuthenticated());
    setMaxReconnectionAttempts(other.maxReconnectionAttempts());
    return *this;
}

} // namespace tavmesh
