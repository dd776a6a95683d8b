#pragma once

#include "server/store/StreamRouteStore.h"

#include <QHash>
#include <functional>
#include <mutex>

namespace tavmesh::server {

// Capacity of the embedded routing store: streams, receivers and destinations come from clients.
// Each user has a share of the streams and receivers, and of the bytes their destinations hold
// (`destinationCost` each), so one user cannot take the others' room.
struct MemoryStreamRouteLimits {
    int maxStreams = 200000;
    int maxReceivers = 200000;
    int maxStreamsPerUser = 10000;
    int maxReceiversPerUser = 10000;
    int maxDestinationsPerStream = 1024;
    qint64 maxDestinationBytes = qint64(64) * 1024 * 1024;
    qint64 maxDestinationBytesPerUser = qint64(8) * 1024 * 1024;
};

// The embedded routing store: everything in memory, gone when the server stops. Use times run on
// a steady clock that tests replace.
class MemoryStreamRouteStore : public StreamRouteStore {
public:
    using Clock = std::function<TimePoint()>;
    using Limits = MemoryStreamRouteLimits;

    // What one destination is counted as holding besides its text: its place in the list.
    static constexpr qint64 kDestinationOverhead = 64;
    static qint64 destinationCost(const QString& address) {
        return qint64(address.size()) * qint64(sizeof(QChar)) + kDestinationOverhead;
    }

    explicit MemoryStreamRouteStore(Clock clock = {}, Limits limits = {});

    Created createStream(const QString& sessionId, const QString& user, const QString& sourceId) override;
    std::optional<Stream> stream(qint32 id) override;
    AddResult addDestination(qint32 id, const QString& destination) override;
    QStringList destinations(qint32 id) override;
    Outcome claimReceiver(const QString& address, const QString& sessionId, const QString& user) override;
    std::optional<QString> receiverSession(const QString& address) override;
    int forgetUnusedSince(TimePoint since) override;

    // The counted bytes of every stream's destinations.
    qint64 destinationBytes();

private:
    struct StreamEntry {
        Stream stream;
        QStringList destinations;
        TimePoint used;
        qint64 bytes = 0;
    };
    struct ReceiverEntry {
        QString sessionId;
        QString user;
        TimePoint used;
    };
    struct UserShare {
        int streams = 0;
        int receivers = 0;
        qint64 bytes = 0;
    };
    void dropShareIfEmptyLocked(const QString& user);

    const Clock clock_;
    const Limits limits_;
    std::mutex mutex_;
    QHash<qint32, StreamEntry> streams_;
    QHash<QString, ReceiverEntry> receivers_;
    QHash<QString, UserShare> shares_;
    qint64 bytes_ = 0;
    qint32 lastId_ = 0;
};

} // namespace tavmesh::server
