#pragma once

#include "server/DeadlineScheduler.h"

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
// at `maxConnections` in all a new one is refused. A connection unused for `idle` expires, since
// clients may leave them open.
//
// Any thread. Locks: its own mutex, a leaf.
class RelayTable {
public:
    using Clock = DeadlineScheduler::Clock;
    struct Limits {
        int maxConnections = 100000;
        int maxPerSession = 1000;
        int maxDestinations = 1000;
        std::chrono::milliseconds idle{30 * 60 * 1000};
    };
    struct Relay {
        QString source;
        QStringList destinations;
    };

    static constexpr const char* kReasonUnknown = "Unknown connection";
    static constexpr const char* kReasonTooManyConnections = "Too many connections";
    static constexpr const char* kReasonTooManyDestinations = "Too many destinations";

    explicit RelayTable(Limits limits) : limits_(limits) {}

    // The new connection's id (a decimal number), or a null text with the reason.
    QString open(const QString& sessionId, const QString& source, const QStringList& destinations,
                 const char** reason);
    // Adds the destinations it does not hold yet; the reason when refused, else null.
    const char* add(const QString& sessionId, const QString& id, const QStringList& destinations);
    // The connection, when it is the session's; counts as a use.
    std::optional<Relay> use(const QString& sessionId, const QString& id);
    bool close(const QString& sessionId, const QString& id);
    // Drops the connections unused for too long; answers how many went.
    int expire(Clock::time_point now);
    int size() const;

private:
    struct Entry {
        QString sessionId;
        QString source;
        QStringList destinations;
        QSet<QString> destinationSet;
        Clock::time_point lastUse;
    };
    void removeLocked(const QString& id);
    static void appendNew(Entry& entry, const QStringList& destinations);

    const Limits limits_;
    mutable std::mutex mutex_;
    QHash<QString, Entry> entries_;
    QHash<QString, QSet<QString>> bySession_;
    quint64 nextId_ = 1;
};

} // namespace tavmesh::server
