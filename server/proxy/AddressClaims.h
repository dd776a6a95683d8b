#pragma once

#include "server/http/DeadlineScheduler.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>

namespace tavmesh::server {

// The first-use claims of AddressAuthority, for the addresses that name no person: the first user
// that receives at one or sends from it claims it, and it stays theirs while it is in use and for
// `lifetime` after its last use, so no other user can send as it, or receive what is meant for it,
// in the meantime.
//
// Bounds: each claim counts its bytes (`claimCost`) against `maxBytes` in all and `maxBytesPerUser`
// per user; a claim beyond either is refused. A user's share is a sixty-fourth of the whole, so one
// user, or a few, fill only their own; what a person's own addresses need takes no claim at all.
//
// Any thread. Locks: its own mutex, a leaf.
class AddressClaims {
public:
    using Clock = DeadlineScheduler::Clock;
    struct Limits {
        std::chrono::milliseconds lifetime{30 * 60 * 1000};
        qint64 maxBytes = qint64(64) * 1024 * 1024;
        qint64 maxBytesPerUser = qint64(1) * 1024 * 1024;
    };
    enum class Outcome { Claimed, Foreign, Full };

    // What one claim is counted as holding besides its text: its entry and the user's name.
    static constexpr qint64 kClaimOverhead = 96;
    static qint64 claimCost(const QString& address) {
        return qint64(address.size()) * qint64(sizeof(QChar)) + kClaimOverhead;
    }

    explicit AddressClaims(Limits limits) : limits_(limits) {}

    // Claims the address for the user, or renews the user's own claim as used now.
    Outcome claim(const QString& address, const QString& user, Clock::time_point now = Clock::now());
    // The user holding the address, or nothing.
    std::optional<QString> holder(const QString& address) const;
    // The addresses in use count as used now; the claims unused for the lifetime go. How many went.
    int expire(const QSet<QString>& inUse, Clock::time_point now);
    // Only the first half of expire(): the claims of the addresses in use count as used now.
    void renew(const QSet<QString>& inUse, Clock::time_point now);
    int size() const;
    qint64 bytes() const;

private:
    struct Claim {
        QString user;
        Clock::time_point lastUse;
    };

    const Limits limits_;
    mutable std::mutex mutex_;
    QHash<QString, Claim> claims_;
    QHash<QString, qint64> bytesByUser_;
    qint64 bytes_ = 0;
};

} // namespace tavmesh::server
