/*
 * Keeps streams, their destination lists and claimed receiver addresses in memory, under one
 * mutex. A share per user counts that user's streams, receivers and destination bytes, so quotas
 * are checked without walking the entries; a change to an entry must therefore change its share in
 * the same locked section. Creating, adding and claiming raise the counts, and forgetUnusedSince
 * lowers them as it removes stale entries. Staleness goes by a use time that lookups through
 * stream and receiverSession renew too.
 */
#include "server/store/MemoryStreamRouteStore.h"

#include <limits>

namespace tavmesh::server {

// An empty clock is replaced by the steady clock, since calling an empty std::function throws.
MemoryStreamRouteStore::MemoryStreamRouteStore(Clock clock, Limits limits)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

StreamRouteStore::Created MemoryStreamRouteStore::createStream(const QString& sessionId, const QString& user,
                                                               const QString& sourceId) {
    std::lock_guard lock(mutex_);
    if (streams_.size() >= limits_.maxStreams) {
        return {Outcome::Full};
    }
    // value() reads a default share without inserting one, so a refused user leaves nothing behind
    // in shares_.
    if (shares_.value(user).streams >= limits_.maxStreamsPerUser) {
        return {Outcome::UserQuota};
    }
    // Ids count up from 1 and, after the largest, start again, passing over those still held.
    do {
        // The search ends: fewer streams are held than maxStreams, an int, so at least one of the
        // 2147483647 positive ids is free.
        lastId_ = lastId_ == std::numeric_limits<qint32>::max() ? 1 : lastId_ + 1;
    } while (streams_.contains(lastId_));
    streams_.insert(lastId_, StreamEntry{Stream{lastId_, sessionId, user, sourceId}, {}, clock_()});
    ++shares_[user].streams;
    return {Outcome::Done, lastId_};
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
    // Renewed before the checks, so an attempt that adds nothing still keeps the stream from going
    // stale.
    it->used = clock_();
    if (it->destinations.contains(destination)) {
        return AddResult::AlreadyThere;
    }
    if (it->destinations.size() >= limits_.maxDestinationsPerStream) {
        return AddResult::Full;
    }
    // A 20-character address costs 20 * 2 + 64 = 104 bytes. Stream, share and total change only
    // once both byte limits admit the cost, and by the same amount, so that forgetUnusedSince can
    // subtract it exactly.
    const qint64 cost = destinationCost(destination);
    UserShare& share = shares_[it->stream.user];
    if (bytes_ + cost > limits_.maxDestinationBytes || share.bytes + cost > limits_.maxDestinationBytesPerUser) {
        return AddResult::NoRoom;
    }
    it->destinations.append(destination);
    it->bytes += cost;
    share.bytes += cost;
    bytes_ += cost;
    return AddResult::Added;
}

QStringList MemoryStreamRouteStore::destinations(qint32 id) {
    std::lock_guard lock(mutex_);
    // The use time is left alone here, and an unknown id gives the same empty list as a stream
    // without destinations.
    const auto it = streams_.constFind(id);
    return it == streams_.constEnd() ? QStringList() : it->destinations;
}

StreamRouteStore::Outcome MemoryStreamRouteStore::claimReceiver(const QString& address, const QString& sessionId,
                                                                const QString& user) {
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(address);
    if (it != receivers_.end() && it->user == user) {
        *it = ReceiverEntry{sessionId, user, clock_()};
        return Outcome::Done;
    }
    // Taking over a held address adds no entry, so the store's limit applies only to new
    // addresses.
    if (it == receivers_.end() && receivers_.size() >= limits_.maxReceivers) {
        return Outcome::Full;
    }
    UserShare& share = shares_[user];
    if (share.receivers >= limits_.maxReceiversPerUser) {
        // With a limit of 0, shares_[user] may have just inserted an empty share.
        dropShareIfEmptyLocked(user);
        return Outcome::UserQuota;
    }
    // Counted before the previous user's share can be erased, as an erase may invalidate the share
    // reference.
    ++share.receivers;
    if (it != receivers_.end()) {
        // Another user's session held it: the address is now counted in the new user's share.
        const QString previous = it->user;
        --shares_[previous].receivers;
        dropShareIfEmptyLocked(previous);
        *it = ReceiverEntry{sessionId, user, clock_()};
        return Outcome::Done;
    }
    receivers_.insert(address, ReceiverEntry{sessionId, user, clock_()});
    return Outcome::Done;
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

int MemoryStreamRouteStore::forgetUnusedSince(TimePoint since) {
    std::lock_guard lock(mutex_);
    int forgotten = 0;
    for (auto it = streams_.begin(); it != streams_.end();) {
        // An entry last used exactly at the cut-off stays.
        if (it->used < since) {
            UserShare& share = shares_[it->stream.user];
            --share.streams;
            share.bytes -= it->bytes;
            bytes_ -= it->bytes;
            dropShareIfEmptyLocked(it->stream.user);
            it = streams_.erase(it);
            ++forgotten;
        } else {
            ++it;
        }
    }
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        if (it->used < since) {
            --shares_[it->user].receivers;
            dropShareIfEmptyLocked(it->user);
            it = receivers_.erase(it);
            ++forgotten;
        } else {
            ++it;
        }
    }
    return forgotten;
}

qint64 MemoryStreamRouteStore::destinationBytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void MemoryStreamRouteStore::dropShareIfEmptyLocked(const QString& user) {
    const auto it = shares_.constFind(user);
    // A share goes only when all three counts are down, so shares_ does not keep growing with
    // users who hold nothing.
    if (it != shares_.constEnd() && it->streams <= 0 && it->receivers <= 0 && it->bytes <= 0) {
        shares_.erase(it);
    }
}

} // namespace tavmesh::server
