#pragma once

#include "server/login/SessionAuthority.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace tavmesh::server {

// The challenges of certificate logins, checked without keeping them: a challenge names its user
// and carries its expiry, under an HMAC that also covers the service it was issued for, with a key
// of this process's own. Handing one out stores nothing, so no flood of challenge requests for a
// name can take away the challenge its person is answering. A challenge is remembered only once a
// good answer spent it, until it expires, so that answer cannot be given again; a new process has a
// new key, so no challenge outlives the memory of its answer.
class ChallengeAuthority {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds kLifetime{60};
    // Spent challenges remembered. Beyond it the one expiring first is forgotten, and from then on
    // every challenge expiring no later than it is refused, so none is ever answered twice; only a
    // flood of good answers (each signed with a user's key) gets there.
    static constexpr qsizetype kMaxSpent = 100000;
    // Longer user names get no challenge: the session id the login ends with must hold the name.
    static constexpr qsizetype kMaxUserNameBytes = SessionAuthority::kMaxUserNameBytes;
    // Longer texts are no challenge of ours, and are refused unread.
    static constexpr qsizetype kMaxChallengeLength = 512;
    static constexpr int kKeyLength = 32;

    enum class Verdict { Good, Unreadable, Expired, Spent };
    struct Reading {
        Verdict verdict = Verdict::Unreadable;
        // The user the challenge was issued for, when it is one of ours.
        QString user;
        QByteArray tag;
        qint64 expiry = 0;
    };

    // With a new random key; null when no random bytes can be had.
    static std::shared_ptr<ChallengeAuthority> create(Now now = Clock::now, qsizetype maxSpent = kMaxSpent);
    ChallengeAuthority(QByteArray key, Now now, qsizetype maxSpent = kMaxSpent);

    // A challenge for the user at the service (a URL in the spelling ServiceHosts gives it); a
    // null text for a user name that cannot have one, or no service.
    QString issue(const QString& userName, const QString& service) const;
    // The challenge read as answered for the service: Good only when it is ours, issued for that
    // very service, unexpired and not spent; Unreadable for anything else that is not ours (another
    // service, name or expiry than it was issued with). Spends nothing.
    Reading check(const QString& challenge, const QString& service) const;
    // Spends a Good reading once its answer has proved the user's key; false when it was spent in
    // the meantime (a second answer racing the first) or has run out.
    bool spend(const Reading& reading);

private:
    QByteArray mac(const QByteArray& user, const QByteArray& service, const QByteArray& stamp) const;
    qint64 nowMs() const;
    // Under the lock.
    void forgetExpired(qint64 now);
    bool isSpent(const Reading& reading) const;

    const QByteArray key_;
    const Now now_;
    const qsizetype maxSpent_;
    mutable std::mutex mutex_;
    QSet<QByteArray> spent_;
    std::set<std::pair<qint64, QByteArray>> spentByExpiry_;
    // Challenges expiring at or before this are refused: the spent ones forgotten for room expired
    // no later.
    qint64 forgottenUpTo_ = 0;
};

} // namespace tavmesh::server
