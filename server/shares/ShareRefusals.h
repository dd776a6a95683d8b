#pragma once

#include <QSet>
#include <QString>
#include <atomic>
#include <mutex>

namespace tavmesh::server {

// Which users a share of their own refused, so that such a refusal is logged once rather than for
// every request a full share refuses: a user is named again for a share only after a request of
// theirs went through it since.
class ShareRefusals {
public:
    // Users remembered at most; past them the memory starts anew (and names each once more).
    static constexpr qsizetype kMaxRemembered = 100000;

    // Whether this is the user's first refusal by that share since one went through, the one to log.
    bool refused(const QString& user, const char* share);
    // A request of the user went through that share.
    void passed(const QString& user, const char* share);

private:
    static QString key(const QString& user, const char* share);

    std::mutex mutex_;
    QSet<QString> refused_;
    // Whether refused_ holds anyone, read without the lock on every request that goes through.
    std::atomic<bool> any_{false};
};

} // namespace tavmesh::server
