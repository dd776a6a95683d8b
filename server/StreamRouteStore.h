#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace tavmesh::server {

// The streaming proxy's routing: the streams senders opened (each owned by the session that opened
// it, with its source address and its destinations) and which session holds each receiver address.
// The streaming servlet only talks to this interface, so a deployment can keep the routing
// elsewhere without touching the servlet; the live uploads and downloads stay with the servlet.
// Implementations are safe to call from every thread of the server's pool.
class StreamRouteStore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Stream {
        qint32 id = 0;
        QString sessionId;
        QString sourceId;
    };
    enum class AddResult { Added, AlreadyThere, NoStream, Full };

    virtual ~StreamRouteStore() = default;

    // A new stream id above 0 for that session and source; nothing when the store is full.
    virtual std::optional<qint32> createStream(const QString& sessionId, const QString& sourceId) = 0;
    // The stream of that id, which counts as used now; nothing for an id not held.
    virtual std::optional<Stream> stream(qint32 id) = 0;
    virtual AddResult addDestination(qint32 id, const QString& destination) = 0;
    // In the order they were added.
    virtual QStringList destinations(qint32 id) = 0;
    // The receiver address now belongs to the session (whoever held it before); false when full.
    virtual bool claimReceiver(const QString& address, const QString& sessionId) = 0;
    // The session holding the receiver address, which counts as used now.
    virtual std::optional<QString> receiverSession(const QString& address) = 0;
    // Forgets the streams and receivers not used since then; how many went.
    virtual int forgetUnusedSince(TimePoint since) = 0;
};

} // namespace tavmesh::server
