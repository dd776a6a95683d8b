#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace tavmesh::server {

// The streaming proxy's routing: the streams senders opened (each owned by the session that opened
// it, with its source address and its destinations) and which session holds each receiver address,
// the one that started it last. Whether a user may receive at an address or stream from it at all
// is the AddressAuthority's to say, before the servlet asks here.
// The streaming servlet only talks to this interface, so a deployment can keep the routing
// elsewhere without touching the servlet; the live uploads and downloads stay with the servlet.
// Implementations are safe to call from every thread of the server's pool.
class StreamRouteStore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Stream {
        qint32 id = 0;
        QString sessionId;
        QString user;
        QString sourceId;
    };
    // Why a stream or receiver was not made: no room in all, or the user's share used up.
    enum class Outcome { Done, Full, UserQuota };
    struct Created {
        Outcome outcome = Outcome::Full;
        qint32 id = 0;
    };
    enum class AddResult { Added, AlreadyThere, NoStream, Full, NoRoom };

    virtual ~StreamRouteStore() = default;

    // A new stream id above 0 for that session, user and source when the outcome is Done.
    virtual Created createStream(const QString& sessionId, const QString& user, const QString& sourceId) = 0;
    // The stream of that id, which counts as used now; nothing for an id not held.
    virtual std::optional<Stream> stream(qint32 id) = 0;
    // Full: the stream has as many destinations as it may; NoRoom: their bytes are at a cap.
    virtual AddResult addDestination(qint32 id, const QString& destination) = 0;
    // In the order they were added.
    virtual QStringList destinations(qint32 id) = 0;
    // The receiver address now belongs to the session, taken from any other session.
    virtual Outcome claimReceiver(const QString& address, const QString& sessionId, const QString& user) = 0;
    // The session holding the receiver address, which counts as used now.
    virtual std::optional<QString> receiverSession(const QString& address) = 0;
    // Forgets the streams and receivers not used since then; how many went.
    virtual int forgetUnusedSince(TimePoint since) = 0;
};

} // namespace tavmesh::server
