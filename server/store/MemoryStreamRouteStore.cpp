#include "server/store/MemoryStreamRouteStore.h"

#include <limits>

namespace tavmesh::server {

MemoryStreamRouteStore::MemoryStreamRouteStore(Clock clock, Limits limits)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

StreamRouteStore::Created MemoryStreamRouteStore::createStream(const QString& sessionId, const QString& user,
                                                               const QString& sourceId) {
    std::lock_guard lock(mutex_);
    if (heldByOtherLocked(sourceId, user)) {
        return {Outcome::AddressInUse};
    }
    if (streams_.size() >= limits_.maxStreams) {
        return {Outcome::Full};
    }
    if (shares_.value(user).streams >= limits_.maxStreamsPerUser) {
        return {Outcome::UserQuota};
    }
    // Ids count up from 1 and, after the largest, start again, passing over those still held.
    do {
        lastId_ = lastId_ == std::numeric_limits<qint32>::max() ? 1 : lastId_ + 1;
    } while (streams_.contains(lastId_));
    streams_.insert(lastId_, StreamEntry{Stream{lastId_, sessionId, user, sourceId}, {}, clock_()});
    ++shares_[user].streams;
    SourceUse& source = sources_[sourceId];
    source.user = user;
    ++source.streams;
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
    it->used = clock_();
    if (it->destinations.contains(destination)) {
        return AddResult::AlreadyThere;
    }
    if (it->destinations.size() >= limits_.maxDestinationsPerStream) {
        return AddResult::Full;
    }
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
    const auto it = streams_.constFind(id);
    return it == streams_.constEnd() ? QStringList() : it->destinations;
}

StreamRouteStore::Outcome MemoryStreamRouteStore::claimReceiver(const QString& address, const QString& sessionId,
                                                                const QString& user) {
    std::lock_guard lock(mutex_);
    if (heldByOtherLocked(address, user)) {
        return Outcome::AddressInUse;
    }
    const auto it = receivers_.find(address);
    if (it != receivers_.end()) {
        *it = ReceiverEntry{sessionId, user, clock_()};
        return Outcome::Done;
    }
    if (receivers_.size() >= limits_.maxReceivers) {
        return Outcome::Full;
    }
    UserShare& share = shares_[user];
    if (share.receivers >= limits_.maxReceiversPerUser) {
        dropShareIfEmptyLocked(user);
        return Outcome::UserQuota;
    }
    ++share.receivers;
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

std::optional<QString> MemoryStreamRouteStore::receiverUser(const QString& address) {
    std::lock_guard lock(mutex_);
    const auto it = receivers_.constFind(address);
    if (it == receivers_.constEnd()) {
        return std::nullopt;
    }
    return it->user;
}

int MemoryStreamRouteStore::forgetUnusedSince(TimePoint since) {
    std::lock_guard lock(mutex_);
    int forgotten = 0;
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->used < since) {
            UserShare& share = shares_[it->stream.user];
            --share.streams;
            share.bytes -= it->bytes;
            bytes_ -= it->bytes;
            dropShareIfEmptyLocked(it->stream.user);
            const auto source = sources_.find(it->stream.sourceId);
            if (source != sources_.end() && --source->streams <= 0) {
                sources_.erase(source);
            }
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

bool MemoryStreamRouteStore::heldByOtherLocked(const QString& address, const QString& user) const {
    const auto receiver = receivers_.constFind(address);
    if (receiver != receivers_.constEnd() && receiver->user != user) {
        return true;
    }
    const auto source = sources_.constFind(address);
    return source != sources_.constEnd() && source->user != user;
}

void MemoryStreamRouteStore::dropShareIfEmptyLocked(const QString& user) {
    const auto it = shares_.constFind(user);
    if (it != shares_.constEnd() && it->streams <= 0 && it->receivers <= 0 && it->bytes <= 0) {
        shares_.erase(it);
    }
}

} // namespace tavmesh::server
