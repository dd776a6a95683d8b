#pragma once

#include "core/LoggableObject.h"
#include "core/NetworkMessageXml.h"
#include "discovery/LocalDiscoveryClient.h"
#include "discovery/NetDiscoveryProtocol.h"
#include "discovery/ResourceDescription.h"

#include <QHash>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

class BroadcastReader;

namespace platform {
class RunLoop;
}

// The local-network side of discovery over the broadcast reader: "Discover" requests whose
// answers are collected for a bounded time, "Register" requests that place a description in the
// other devices' in-process stores, and answers to the other devices' "Discover" requests from the
// descriptions registered locally here.
//
// Threads: discoveries and registrations on the caller's thread (waits run the caller's loop);
// peers' requests and responses on the main thread; send statuses on the reader thread. Locks, in
// order (docs/threads.md): the object lock (recursive), one discovery at a time; then leaves: the
// reader mutex, the responses mutex, the status mutex. Answering a peer takes none but the
// store's own lock.
class NetDiscoveryLocal : public LoggableObject,
                          public LocalDiscoveryClient,
                          public NetDiscoveryProtocol,
                          public std::enable_shared_from_this<NetDiscoveryLocal> {
public:
    static constexpr const char* kDiscover = "Discover";
    static constexpr const char* kRegister = "Register";
    static constexpr const char* kTimeoutKey = "timeout";
    static constexpr const char* kStoreIdKey = "storeID";
    static constexpr const char* kCheckVersionKey = "checkVersion";
    static constexpr const char* kUserStore = "UserStore";
    // Peers never register here: nothing announces naming entries, and one could redirect an
    // endpoint's traffic.
    static constexpr const char* kNamingStore = "NamingStore";
    static constexpr int kRegisterPayloads = 5;

    // Takes its instance id and starts its reader.
    static std::shared_ptr<NetDiscoveryLocal> create();
    ~NetDiscoveryLocal() override;

    // Descriptions collected from other devices until at least minResults arrived (below 1: for
    // the whole time-out); empty when the request could not be sent.
    ResourceDescriptionList discoverInStore(const QString& storeId, const ResourceDescriptionList& templates,
                                            int minResults, int timeoutInSeconds) override;
    // For the whole time-out.
    ResourceDescriptionList discoverInStore(const QString& storeId, const ResourceDescriptionList& templates,
                                            int timeoutInSeconds) override;
    ResourceDescriptionList discoverInStore(const QString& storeId,
                                            const std::shared_ptr<ResourceDescription>& resource,
                                            int timeoutInSeconds);
    ResourceDescriptionList discoverInStore(const QString& storeId,
                                            const std::shared_ptr<ResourceDescription>& resource,
                                            int minResults, int timeoutInSeconds);
    // The description's uid once the announcement was accepted for sending, else null.
    QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                            int timeoutInSeconds, bool checkVersion) override;
    // Stops the reader for good: nothing is sent, answered or restarted afterwards.
    void terminate() override;

    // "REQID_%d" of the counter, which is not advanced.
    QString newMsgID() const;
    // Runs the caller's loop until a status for the id is recorded or the time-out passed; the
    // status (then forgotten), false when none came.
    bool waitSendStatusForMessage(const QString& messageID, int timeoutInSeconds);

    const QString& interfaceID() const { return interfaceID_; }

    bool newDiscoveryMessage(const std::shared_ptr<NetworkMessage>& message) override;
    bool newDiscoveryResponse(const std::shared_ptr<NetworkMessage>& message) override;
    bool newDiscoveryNotification(const std::shared_ptr<NetworkMessage>& message) override;
    void newSendStatusOKforMessage(const QString& messageID) override;
    void newSendStatusERRORforMessage(const QString& messageID) override;

private:
    struct Collected {
        ResourceDescriptionList descriptions;
        // The loop of the discovery's waiting thread, woken when a response arrives.
        std::shared_ptr<platform::RunLoop> waiter;
    };

    NetDiscoveryLocal();
    void startReader();
    std::shared_ptr<BroadcastReader> reader() const;
    QString nextRequestId();

    bool sendDiscoveryMessage(const std::shared_ptr<NetworkMessageXml>& message);
    bool sendDiscoveryResponse(const std::shared_ptr<NetworkMessageXml>& message);
    bool sendDiscoveryResponse(const std::shared_ptr<NetworkMessageXml>& message, const QString& address);
    // Hands the message to the reader and answers its status; false without a running reader.
    bool send(const std::shared_ptr<NetworkMessageXml>& message, const QString& destination);
    std::optional<bool> takeStatus(const QString& messageID);

    void waitResponseForMessage(const QString& requestId, int timeoutInSeconds);
    void waitResponseForMessage(const QString& requestId, int timeoutInSeconds, int results);
    qsizetype collectedCount(const QString& requestId) const;

    const QString interfaceID_;
    std::atomic<int> reqID{0};
    std::recursive_mutex objectLock_;
    std::shared_ptr<NetworkMessageXml> discRequest; // under objectLock_

    mutable std::mutex readerMutex_;
    std::shared_ptr<BroadcastReader> breader;
    bool terminated_ = false;

    mutable std::mutex responsesMutex_;
    QHash<QString, Collected> discoveryResponses;

    mutable std::mutex statusMutex_;
    QHash<QString, bool> sendStatus;
};

} // namespace tavmesh
