#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh::server {

// Each source address's share of the open connections, so that one address cannot take them all.
// A connection counts against its address (SourceAddress: an IPv6 one by its network) from its
// accept; once it carries a held request (a long poll, a stream, a deferred reply) of a signed-in
// session, it counts against that login instead, for the rest of its life, so that many people
// behind one address are not refused for the polls and streams they hold. A login takes
// connections off its addresses only up to its own share; beyond it they stay counted where they
// are. Logins are never refused here: what they hold was admitted by its address first.
//
// Any thread. Locks: its mutex, a leaf held for a few instructions.
class ConnectionShares : public std::enable_shared_from_this<ConnectionShares> {
public:
    struct Limits {
        int perAddress = 0;
        int perLogin = 0;
    };

    // One connection's place in the counts: its address, or the login it moved to. Given back when
    // it goes.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // The connection carries a held request of the login's session: it counts against the
        // login from now on, when the login has room.
        void holdFor(const QString& login);
        // The login it counts against; empty while it counts against its address.
        const QString& login() const { return login_; }

    private:
        friend class ConnectionShares;
        Ticket(std::shared_ptr<ConnectionShares> shares, QString source);
        void release();

        std::shared_ptr<ConnectionShares> shares_;
        QString source_;
        QString login_;
    };

    explicit ConnectionShares(Limits limits) : limits_(limits) {}
    const Limits& limits() const { return limits_; }

    // A new connection from the source (SourceAddress::of); nothing when the source holds its share.
    std::optional<Ticket> admit(const QString& source);

    int countFor(const QString& source) const;
    int countForLogin(const QString& login) const;

private:
    // Under mutex_: one less for the key; it is forgotten at none.
    static void dropOne(QHash<QString, int>& counts, const QString& key);

    const Limits limits_;
    mutable std::mutex mutex_;
    QHash<QString, int> bySource_;
    QHash<QString, int> byLogin_;
};

} // namespace tavmesh::server
