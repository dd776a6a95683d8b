#pragma once

#include "server/http/DeadlineScheduler.h"
#include "server/proxy/AddressClaims.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace tavmesh {
class TAVURL;
}

namespace tavmesh::server {

class UserCertificateStore;
struct ServerConfig;

// Whose an address is, for every servlet that lets a client receive at an address, send from one or
// name one as its own: the proxy and its long poll, the streaming proxy, the repository's owner
// rule and the broker's subscriber addresses.
//
// An address whose user part names a person (an e-mail address, the form of the personal logins
// "<name>@<mail domain>") is that person's login's and nobody else's. It is decided from the login
// and the address alone, so nothing is remembered, lost or taken over at a restart. The one
// exception is the shared password login, whose users all name themselves in their addresses and
// cannot be told apart: it may use an address naming a person who has no personal login on this
// server, and never one naming a person who has.
// An address that names no person (the user "*") goes to the login that first uses it, for as long
// as it is used and `claims.lifetime` after (AddressClaims, each login with its share).
// The reserved addresses (the broker's sender) are no client's, in any spelling a reader could take
// for them.
//
// Addresses are read as the clients' parser reads them, but with the scheme in any letter case, so
// that no spelling of a person's address is taken for one that names nobody. Logins and user parts
// are compared exactly, as logins are everywhere in the server.
//
// Any thread. Locks: the claims' mutex and the prune mutex, leaves, never held together; the
// personal logins' store is read with no lock held.
class AddressAuthority {
public:
    using Clock = DeadlineScheduler::Clock;

    struct Settings {
        // The server's one password login; empty when there is none.
        QString sharedLogin;
        // Who has a personal login here; none: nobody has.
        std::shared_ptr<const UserCertificateStore> personalLogins;
        QStringList reserved;
        AddressClaims::Limits claims;
    };

    enum class Decision {
        // Names the login's own person (for the shared login: a person without a login of their own).
        Own,
        // Names no person: the login holds its first-use claim (use); anyone may name it (mayName).
        FirstUse,
        // Names another person, or another login holds its claim.
        Foreign,
        Reserved,
        // Not an address.
        Invalid,
        // Names no person, and the login's share of claims, or all claims, are used up.
        Full,
    };

    AddressAuthority() : AddressAuthority(Settings()) {}
    explicit AddressAuthority(Settings settings);

    // The settings of a server with that configuration: its shared login, its folder of personal
    // logins and the broker's sender address.
    static Settings settingsFor(const ServerConfig& config);

    // The login receives at the address or sends from it: the first use of an address naming no
    // person claims it for the login, a later one renews the claim.
    Decision use(const QString& address, const QString& login, Clock::time_point now = Clock::now());
    // The login names the address as its own (an entry's owner, a subscriber's address): the same
    // decision, but claims play no part (the address is used nowhere by being named).
    Decision mayName(const QString& address, const QString& login) const;
    static bool allowed(Decision decision) { return decision == Decision::Own || decision == Decision::FirstUse; }
    // What a service answers to a decision, in its own words; each a constant text.
    struct Refusals {
        const char* foreign;
        const char* reserved;
        const char* invalid;
        const char* full;
    };
    // The reason a decision refuses the address with, or null when it is allowed.
    static const char* refusal(Decision decision, const Refusals& reasons);

    // The person the address names (its user part, when that is an e-mail address), or a null text.
    static QString personOf(const QString& address);
    bool isReserved(const QString& address) const;

    // The claims of the addresses in use count as used now; those unused for their lifetime go, at
    // most once every kPruneInterval (or lifetime, when shorter). Each service that uses addresses
    // calls it from its own sweep, more often than the lifetime.
    void expire(const QSet<QString>& inUse, Clock::time_point now);
    const AddressClaims& claims() const { return claims_; }

    static constexpr std::chrono::milliseconds kPruneInterval{10000};

private:
    Decision decide(const TAVURL* address, const QString& login) const;
    bool isReserved(const TAVURL& address) const;
    bool hasPersonalLogin(const QString& person) const;

    const Settings settings_;
    QList<std::shared_ptr<const TAVURL>> reserved_;
    AddressClaims claims_;
    std::mutex pruneMutex_;
    Clock::time_point lastPrune_{};
};

} // namespace tavmesh::server
