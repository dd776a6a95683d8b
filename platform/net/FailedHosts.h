#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

namespace tavmesh::platform {

// When an exchange with each server last failed on its way there (refused, reset, timed out: not for
// what the server answered). A connection to that server left idle in a thread's pool since then
// is not used again: the path may have dropped it without a word, and a request sent on it would
// wait out its whole deadline. Connections made since are used as before.
//
// Any thread. Locks: one mutex for the process, a leaf.
class FailedHosts {
public:
    using Clock = std::chrono::steady_clock;
    // Beyond this the pool itself no longer reuses a connection (libcurl's default age limit).
    static constexpr std::chrono::seconds kRemembered{118};

    // How an exchange may reuse a pooled connection to the server: only one idle for at most
    // `maxIdle` whole seconds, or none at all (`fresh`).
    struct Reuse {
        bool fresh = false;
        long maxIdleSeconds = 0;
        bool operator==(const Reuse&) const = default;
    };

    // "scheme://host:port" of the URL: a pooled connection serves one such server.
    static QByteArray keyOf(const QString& url);
    static void noteFailure(const QByteArray& key, Clock::time_point now = Clock::now());
    // Nothing when the server has not failed lately: any pooled connection may serve.
    static std::optional<Reuse> reuseFor(const QByteArray& key, Clock::time_point now = Clock::now());
};

} // namespace tavmesh::platform
