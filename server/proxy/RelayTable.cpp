/*
 * Keeps relay connections by id under one mutex, with three side records that must agree with
 * them: the ids of each session, the counted bytes of each user and the total. A connection enters
 * through open, grows through add, and leaves through close, expire or an eviction in open; these
 * three exits share removeLocked, which undoes the counts. Every change of bytes goes through
 * countLocked, after bytesRefusalLocked has let an addition pass. Methods whose names end in
 * Locked expect the caller to hold the mutex, which is not recursive.
 */
#include "server/proxy/RelayTable.h"

namespace tavmesh::server {

// The set answers whether a destination is held, the list keeps the order of arrival. A repeated
// destination costs nothing: "ab" given twice adds 2 * 2 + 96 = 100 bytes once.
void RelayTable::appendNew(Entry& entry, const QStringList& destinations) {
    for (const QString& destination : destinations) {
        if (!entry.destinationSet.contains(destination)) {
            entry.destinationSet.insert(destination);
            entry.destinations.append(destination);
            entry.bytes += destinationCost(destination);
        }
    }
}

QString RelayTable::open(const QString& sessionId, const QString& user, const QString& source,
                         const QStringList& destinations, const char** reason) {
    // Counts the list as given, repeats included, before any work is spent on it.
    if (destinations.size() > limits_.maxDestinations) {
        *reason = kReasonTooManyDestinations;
        return {};
    }
    Entry entry{sessionId, user, source, {}, {}, Clock::now()};
    appendNew(entry, destinations);
    std::lock_guard lock(mutex_);
    // Asked before bySession_ is touched, so this refusal leaves no trace. Bytes that an eviction
    // below would free are not taken into account.
    if (const char* refusal = bytesRefusalLocked(user, entry.bytes)) {
        *reason = refusal;
        return {};
    }
    QSet<QString>& own = bySession_[sessionId];
    if (own.size() >= limits_.maxPerSession) {
        // A copy, not a reference into the set: removeLocked takes the id out of that very set
        // while still using it.
        QString oldest;
        for (const QString& id : own) {
            if (oldest.isNull() || entries_.value(id).lastUse < entries_.value(oldest).lastUse) {
                oldest = id;
            }
        }
        // One goes and one comes, so the total does not rise and maxConnections needs no check
        // here. With maxPerSession at 1 this empties the session's set and erases it, after which
        // `own` must not be used.
        removeLocked(oldest);
    } else if (entries_.size() >= limits_.maxConnections) {
        // The look-up by [] created a set for a new session; a refusal must not leave it behind
        // empty.
        if (own.isEmpty()) {
            bySession_.remove(sessionId);
        }
        *reason = kReasonTooManyConnections;
        return {};
    }
    const QString id = QString::number(nextId_++);
    countLocked(user, entry.bytes);
    entries_.insert(id, std::move(entry));
    // Looked up afresh, since the eviction may have erased the set that `own` referred to.
    bySession_[sessionId].insert(id);
    return id;
}

const char* RelayTable::add(const QString& sessionId, const QString& id, const QStringList& destinations) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    // Another session's id gets the same answer as one that does not exist.
    if (it == entries_.end() || it->sessionId != sessionId) {
        return kReasonUnknown;
    }
    if (destinations.size() > limits_.maxDestinations) {
        return kReasonTooManyDestinations;
    }
    // Changes are made on a copy, so a refusal below leaves the connection as it was, its lastUse
    // included.
    Entry grown = *it;
    appendNew(grown, destinations);
    // The limit holds for the union: 600 held and 500 given, 100 of them held already, make 1000
    // and pass a limit of 1000.
    if (grown.destinations.size() > limits_.maxDestinations) {
        return kReasonTooManyDestinations;
    }
    if (const char* refusal = bytesRefusalLocked(grown.user, grown.bytes - it->bytes)) {
        return refusal;
    }
    countLocked(grown.user, grown.bytes - it->bytes);
    grown.lastUse = Clock::now();
    *it = std::move(grown);
    return nullptr;
}

std::optional<RelayTable::Relay> RelayTable::use(const QString& sessionId, const QString& id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->sessionId != sessionId) {
        return std::nullopt;
    }
    it->lastUse = Clock::now();
    // Copies, which the caller can read after the lock is gone.
    return Relay{it->source, it->destinations};
}

bool RelayTable::close(const QString& sessionId, const QString& id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd() || it->sessionId != sessionId) {
        return false;
    }
    removeLocked(id);
    return true;
}

int RelayTable::expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Ids are collected first, as removing an entry would invalidate the iterator of the walk.
    QStringList idle;
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        if (now - it->lastUse >= limits_.idle) {
            idle.append(it.key());
        }
    }
    for (const QString& id : idle) {
        removeLocked(id);
    }
    return int(idle.size());
}

QSet<QString> RelayTable::sources() const {
    std::lock_guard lock(mutex_);
    QSet<QString> sources;
    for (const Entry& entry : entries_) {
        if (!entry.source.isEmpty()) {
            sources.insert(entry.source);
        }
    }
    return sources;
}

int RelayTable::size() const {
    std::lock_guard lock(mutex_);
    return int(entries_.size());
}

qint64 RelayTable::destinationBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

const char* RelayTable::bytesRefusalLocked(const QString& user, qint64 extra) const {
    // Reaching a cap exactly is allowed.
    if (bytes_ + extra > limits_.maxDestinationBytes ||
        bytesByUser_.value(user) + extra > limits_.maxDestinationBytesPerUser) {
        return kReasonDestinationBytes;
    }
    return nullptr;
}

void RelayTable::countLocked(const QString& user, qint64 bytes) {
    bytes_ += bytes;
    qint64& own = bytesByUser_[user];
    own += bytes;
    // A user without counted bytes keeps no record, so the hash does not grow with users who have
    // left.
    if (own <= 0) {
        bytesByUser_.remove(user);
    }
}

void RelayTable::removeLocked(const QString& id) {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd()) {
        return;
    }
    countLocked(it->user, -it->bytes);
    const auto own = bySession_.find(it->sessionId);
    if (own != bySession_.end()) {
        own->remove(id);
        if (own->isEmpty()) {
            bySession_.erase(own);
        }
    }
    // Last, because `it` supplies the user, bytes and session for the steps above.
    entries_.erase(it);
}

} // namespace tavmesh::server
