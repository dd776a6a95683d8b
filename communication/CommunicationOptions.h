#pragma once

#include <atomic>
#include <memory>

namespace tavmesh {

// The options of an endpoint, handed to its transports. Accessors are atomic.
class CommunicationOptions {
public:
    // keepMessages and forceNewTunnel YES, every other flag NO, no reconnection attempts.
    CommunicationOptions() = default;
    CommunicationOptions(const CommunicationOptions& other);
    CommunicationOptions& operator=(const CommunicationOptions& other);

    std::shared_ptr<CommunicationOptions> copy() const { return std::make_shared<CommunicationOptions>(*this); }

    // Sent as "isKeepMessages" when a proxy receiver starts.
    bool keepMessages() const { return keepMessages_.load(); }
    void setKeepMessages(bool value) { keepMessages_.store(value); }
    // Sent as "isForceNewTunnel" when a proxy receiver starts.
    bool forceNewTunnel() const { return forceNewTunnel_.load(); }
    void setForceNewTunnel(bool value) { forceNewTunnel_.store(value); }
    bool selectClientConnection() const { return selectClientConnection_.load(); }
    void setSelectClientConnection(bool value) { selectClientConnection_.store(value); }
    bool isReliable() const { return isReliable_.load(); }
    void setIsReliable(bool value) { isReliable_.store(value); }
    // Sent as "isAuthenticated" when a proxy receiver starts.
    bool isAuthenticated() const { return isAuthenticated_.load(); }
    void setIsAuthenticated(bool value) { isAuthenticated_.store(value); }
    int maxReconnectionAttempts() const { return maxReconnectionAttempts_.load(); }
    void setMaxReconnectionAttempts(int value) { maxReconnectionAttempts_.store(value); }

private:
    std::atomic<bool> keepMessages_{true};
    std::atomic<bool> forceNewTunnel_{true};
    std::atomic<bool> selectClientConnection_{false};
    std::atomic<bool> isReliable_{false};
    std::atomic<bool> isAuthenticated_{false};
    std::atomic<int> maxReconnectionAttempts_{0};
};

} // namespace tavmesh
