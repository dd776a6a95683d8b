#pragma once

#include "core/NetworkMessage.h"
#include "core/TavLogger.h"
#include "platform/runloop/RunLoop.h"

#include <QHash>
#include <QQueue>
#include <QSet>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>

namespace tavmesh {

// One sender's synchronous requests, by message id: a placeholder until the reply arrives, then the
// reply. The caller of a synchronous request waits on it, serving its own run loop, for at most
// 30 s. The entry goes when the wait ends, answered or not; the ids of the latest ended requests are
// remembered (kMaxEndedRequests), so that a reply coming after its wait still counts as a
// synchronous request's and is dropped instead of being kept for the sender's life.
//
// Threads: any; the reply is stored by whichever thread delivers it and wakes the waiting loop.
// Locks: the map's mutex, a leaf.
class PendingRequestTable {
public:
    // How long wait() blocks at most: 30 s.
    static std::chrono::milliseconds deadline();
    // For tests.
    static void setDeadline(std::chrono::milliseconds deadline);
    // Ended requests whose late replies are still recognised.
    static constexpr qsizetype kMaxEndedRequests = 256;

    PendingRequestTable();

    void setPendingRequest(const QString& id);
    // Also true once the reply is there, and for a request that ended lately.
    bool isPendingRequest(const QString& id) const;
    // Stored under the message's id, marked or not; a second reply replaces the first. Dropped for
    // a request that ended already.
    void addPendingResponse(const std::shared_ptr<NetworkMessage>& response);
    // Serves the calling thread's loop while the entry is the placeholder, at most deadline().
    void wait(const QString& id);
    // wait(), then the reply, or null when none came (or the id was never marked). Ends the
    // request: its entry goes.
    std::shared_ptr<NetworkMessage> waitPendingResponseForMessage(const QString& id);
    // The request ends without a wait (its send failed, say): its entry goes.
    void unsetPendingRequest(const QString& id);
    void terminate();
    // The entries held now: requests not ended and their replies.
    qsizetype heldEntries() const;

private:
    bool isWaiting(const QString& id) const;
    // Under mutex_.
    void rememberEndedLocked(const QString& id);

    std::shared_ptr<TavLogger> log_;
    // An entry is pending while it holds this very object.
    const std::shared_ptr<NetworkMessage> bogusPacket_;
    mutable std::mutex mutex_;
    QHash<QString, std::shared_ptr<NetworkMessage>> requestsTable_;
    // The latest ended requests, oldest first.
    QSet<QString> ended_;
    QQueue<QString> endedOrder_;
    // The loops waiting now, so that a stored reply wakes its waiter at once.
    QHash<QString, std::shared_ptr<platform::RunLoop>> waiters_;
};

} // namespace tavmesh
