#pragma once

#include "server/http/DeadlineScheduler.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <mutex>
#include <optional>

namespace tavmesh::server {

// The relay connections of the proxy: each was opened by one session from one source address to a
// list of destination addresses, and only that session may use, extend or close it.
//
// Bounds: a session at `maxPerSession` connections loses its least recently used one for a new one;
// at `maxConnections` in all a new one is refused. A connection holds at most `maxDestinations`
// destinations, and the destinations of all connections count their bytes (`destinationCost`)
// against `maxDestinationBytes`, those of one user's connections against
// `maxDestinationBytesPerUser`. A connection unused for `idle` expires, since clients may leave them
// open.
//
// Any thread. Locks: its own mutex, a leaf.
class RelayTable {
public:
    using Clock = DeadlineScheduler::Clock;
    struct Limits {
        int maxConnections = 100000;
        int maxPerSession = 1000;
        int maxDestinations = 1000;
        qint64 maxDestinationBytes = qint64(64) * 1024 * 1024;
        qint64 maxDestinationBytesPerUser = qint64(8) * 1024 * 1024;
        std::chrono::milliseconds idle{30 * 60 * 1000};
    };
    struct Relay {
        QString source;
        QStringList destinations;
    };

    static constexpr const char* kReasonUnknown = "Unknown connection";
    static constexpr const char* kReasonTooManyConnections = "Too many connections";
    static constexpr const char* kReasonTooManyDestinations = "Too many destinations";
    static constexpr const char* kReasonDestinationBytes = "Relay destinations full";
    // What one destination is counted as holding besides its text: its place in the list and the set.
    static constexpr qint64 kDestinationOverhead = 96;

    static qint64 destinationCost(const QString& address) {
        return qint64(address.size()) * qint64(sizeof(QChar)) + kDestinationOverhead;
    }

    explicit RelayTable(Limits limits) : limits_(limits) {}

    // The new connection's id (a decimal number), or a null text with the reason.
    QString open(const QString& sessionId, const QString& user, const QString& source,
                 const QStringList& destinations, const char** reason);
    // Adds the destinations it does not hold yet; the reason when refused, else null.
    const char* add(const QString& sessionId, const QString& id, const QStringList& destinations);
    // The connection, when it is the session's; counts as a use.
    std::optional<Relay> use(const QString& sessionId, const QString& id);
    bool close(const QString& sessionId, const QString& id);
    // Drops the connections unused for too long; answers how many went.
    int expire(Clock::time_point now);
    int size() const;
    // The source addresses of the open connections.
    QSet<QString> sources() const;
    // The counted bytes of every connection's destinations.
    qint64 destinationBytes() const;

private:
    struct Entry {
        QString sessionId;
        QString user;
        QString source;
        QStringList destinations;
        QSet<QString> destinationSet;
        Clock::time_point lastUse;
        qint64 bytes = 0;
    };
    void removeLocked(const QString& id);
    // The reason when `extra` more bytes of the user's would go beyond a cap, else null.
    const char* bytesRefusalLocked(const QString& user, qint64 extra) const;
    void countLocked(const QString& user, qint64 bytes);
    static void appendNew(Entry& entry, const QStringList& destinations);

    const Limits limits_;
    mutable std::mutex mutex_;
    QHash<QString, Entry> entries_;
    QHash<QString, QSet<QString>> bySession_;
    QHash<QString, qint64> bytesByUser_;
    qint64 bytes_ = 0;
    quint64 nextId_ = 1;
};

} // namespace tavmesh::server
