/*
 * Remembers which session and source a stream belongs to, where it is sent, and which session
 * holds each receiver address. Streams and receivers carry the time of their last use, which most
 * calls refresh and forgetUnusedSince compares to drop idle ones. One mutex guards both tables.
 */
#include "server/MemoryStreamRouteStore.h"

#include <limits>

namespace tavmesh::server {

MemoryStreamRouteStore::MemoryStreamRouteStore(Clock clock, Limits limits)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

std::optional<qint32> MemoryStreamRouteStore::createStream(const QString& sessionId, const QString& sourceId) {
    std::lock_guard lock(mutex_);
    // Checked before the search for an id, which could not end if every id were held.
    if (streams_.size() >= limits_.maxStreams) {
        return std::nullopt;
    }
    // Ids count up from 1 and, after the largest, start again, passing over those still held.
    do {
        // After 2147483647 comes 1; if 1 and 2 are still held, the new stream gets 3.
        lastId_ = lastId_ == std::numeric_limits<qint32>::max() ? 1 : lastId_ + 1;
    } while (streams_.contains(lastId_));
    streams_.insert(lastId_, StreamEntry{Stream{lastId_, sessionId, sourceId}, {}, clock_()});
    return lastId_;
}

std::optional<StreamRouteStore::Stream> MemoryStreamRouteStore::stream(qint32 id) {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(id);
    if (it == streams_.end()) {
        return std::nullopt;
    }
    it->used = clock_();
    return it->stream;
}

StreamRouteStore::AddResult MemoryStreamRouteStore::addDestination(qint32 id, const QString& destination) {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(id);
    if (it == streams_.end()) {
        return AddResult::NoStream;
    }
    // Counts as use even when the destination is already there or the list is full.
    it->used = clock_();
    if (it->destinations.contains(destination)) {
        return AddResult::AlreadyThere;
    }
    if (it->destinations.size() >= limits_.maxDestinationsPerStream) {
        return AddResult::Full;
    }
    it->destinations.append(destination);
    return AddResult::Added;
}

// Reading the destinations does not refresh the stream's last use, unlike stream and
// addDestination. An unknown stream and one without destinations both give an empty list.
QStringList MemoryStreamRouteStore::destinations(qint32 id) {
    std::lock_guard lock(mutex_);
    const auto it = streams_.constFind(id);
    return it == streams_.constEnd() ? QStringList() : it->destinations;
}

// The latest claim wins: a known address passes to the new session, even when the table is full.
// Only a new address can be refused.
bool MemoryStreamRouteStore::claimReceiver(const QString& address, const QString& sessionId) {
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(address);
    if (it != receivers_.end()) {
        *it = ReceiverEntry{sessionId, clock_()};
        return true;
    }
    if (receivers_.size() >= limits_.maxReceivers) {
        return false;
    }
    receivers_.insert(address, ReceiverEntry{sessionId, clock_()});
    return true;
}

std::optional<QString> MemoryStreamRouteStore::receiverSession(const QString& address) {
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(address);
    if (it == receivers_.end()) {
        return std::nullopt;
    }
    it->used = clock_();
    return it->sessionId;
}

// An entry last used exactly at the given time stays. The time must come from the same clock as
// clock_, and the result counts streams and receivers together.
int MemoryStreamRouteStore::forgetUnusedSince(TimePoint since) {
    std::lock_guard lock(mutex_);
    int forgotten = 0;
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->used < since) {
            // erase returns the next entry, so the iterator is advanced only in the other branch;
            // doing both would skip entries.
            it = streams_.erase(it);
            ++forgotten;
        } else {
            ++it;
        }
    }
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        if (it->used < since) {
            it = receivers_.erase(it);
            ++forgotten;
        } else {
            ++it;
        }
    }
    return forgotten;
}

} // namespace tavmesh::server
