#pragma once

#include "core/NetworkMessage.h"
#include "core/TavLogger.h"
#include "platform/runloop/RunLoop.h"

#include <QHash>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>

namespace tavmesh {

// One sender's synchronous requests, by message id: a placeholder until the reply arrives, then the
// reply, and once the caller has taken the reply, a marker without it. The caller of a synchronous
// request waits on it, serving its own run loop, for at most 30 s. Entries stay for the sender's
// life; a reply that comes after its wait ended is stored and not read.
//
// Threads: any; the reply is stored by whichever thread delivers it and wakes the waiting loop.
// Locks: the map's mutex, a leaf.
class PendingRequestTable {
public:
    // How long wait() blocks at most: 30 s.
    static std::chrono::milliseconds deadline();
    // For tests.
    static void setDeadline(std::chrono::milliseconds deadline);

    PendingRequestTable();

    void setPendingRequest(const QString& id);
    // Also true once the reply is there.
    bool isPendingRequest(const QString& id) const;
    // Stored under the message's id, marked or not; a second reply replaces the first.
    void addPendingResponse(const std::shared_ptr<NetworkMessage>& response);
    // Serves the calling thread's loop while the entry is the placeholder, at most deadline().
    void wait(const QString& id);
    // wait(), then the reply, or null when none came (or the id was never marked, or its reply was
    // taken before). The entry stays.
    std::shared_ptr<NetworkMessage> waitPendingResponseForMessage(const QString& id);
    void unsetPendingRequest(const QString& id);
    void terminate();

private:
    bool isWaiting(const QString& id) const;

    std::shared_ptr<TavLogger> log_;
    // An entry is pending while it holds this very object.
    const std::shared_ptr<NetworkMessage> bogusPacket_;
    // What an entry holds once its reply was taken.
    const std::shared_ptr<NetworkMessage> answered_;
    mutable std::mutex mutex_;
    QHash<QString, std::shared_ptr<NetworkMessage>> requestsTable_;
    // The loops waiting now, so that a stored reply wakes its waiter at once.
    QHash<QString, std::shared_ptr<platform::RunLoop>> waiters_;
};

} // namespace tavmesh
