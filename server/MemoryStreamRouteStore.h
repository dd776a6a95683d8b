#pragma once

#include "server/StreamRouteStore.h"

#include <QHash>
#include <functional>
#include <mutex>

namespace tavmesh::server {

// Capacity of the embedded routing store: streams, receivers and destinations come from clients.
struct MemoryStreamRouteLimits {
    int maxStreams = 200000;
    int maxReceivers = 200000;
    int maxDestinationsPerStream = 1024;
};

// The embedded routing store: everything in memory, gone when the server stops. Use times run on
// a steady clock that tests replace.
class MemoryStreamRouteStore : public StreamRouteStore {
public:
    using Clock = std::function<TimePoint()>;
    using Limits = MemoryStreamRouteLimits;

    explicit MemoryStreamRouteStore(Clock clock = {}, Limits limits = {});

    std::optional<qint32> createStream(const QString& sessionId, const QString& sourceId) override;
    std::optional<Stream> stream(qint32 id) override;
    AddResult addDestination(qint32 id, const QString& destination) override;
    QStringList destinations(qint32 id) override;
    bool claimReceiver(const QString& address, const QString& sessionId) override;
    std::optional<QString> receiverSession(const QString& address) override;
    int forgetUnusedSince(TimePoint since) override;

private:
    struct StreamEntry {
        Stream stream;
        QStringList destinations;
        TimePoint used;
    };
    struct ReceiverEntry {
        QString sessionId;
        TimePoint used;
    };

    const Clock clock_;
    const Limits limits_;
    std::mutex mutex_;
    QHash<qint32, StreamEntry> streams_;
    QHash<QString, ReceiverEntry> receivers_;
    qint32 lastId_ = 0;
};

} // namespace tavmesh::server
