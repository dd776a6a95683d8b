#include "platform/net/FailedHosts.h"

#include <QHash>
#include <QUrl>
#include <mutex>

namespace tavmesh::platform {

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

QHash<QByteArray, FailedHosts::Clock::time_point>& failures() {
    static QHash<QByteArray, FailedHosts::Clock::time_point> byHost;
    return byHost;
}

} // namespace

QByteArray FailedHosts::keyOf(const QString& url) {
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    const int port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    return (scheme + QLatin1String("://") + parsed.host().toLower() + QLatin1Char(':') +
            QString::number(port))
        .toUtf8();
}

void FailedHosts::noteFailure(const QByteArray& key, Clock::time_point now) {
    std::lock_guard lock(mutex());
    failures().insert(key, now);
}

std::optional<FailedHosts::Reuse> FailedHosts::reuseFor(const QByteArray& key, Clock::time_point now) {
    std::lock_guard lock(mutex());
    const auto it = failures().constFind(key);
    if (it == failures().constEnd()) {
        return std::nullopt;
    }
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it.value());
    if (since >= kRemembered) {
        failures().erase(it);
        return std::nullopt;
    }
    // The pool counts whole seconds of idleness and refuses a connection idle for more than the
    // limit: one left since the failure has been idle for at least `since` of them.
    if (since.count() < 1) {
        return Reuse{true, 0};
    }
    return Reuse{false, long(since.count()) - 1};
}

} // namespace tavmesh::platform
