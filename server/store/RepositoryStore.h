#pragma once

#include "discovery/MatchBudget.h"
#include "discovery/ResourceDescription.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace tavmesh::server {

// The repository's registered descriptions, per store id and uid, each with the user whose
// session registered it and a lease. The repository servlet only talks to this interface, so a
// deployment can keep the entries elsewhere (a database) without touching the servlet.
// Implementations are safe to call from every thread of the server's pool.
class RepositoryStore {
public:
    enum class RegisterResult {
        Stored,
        // The version check was asked for and the held entry's version is not lower.
        VersionNotNewer,
        // A capacity limit of the store was reached.
        Full,
        // The user's share of the store is taken by its other entries and kept uids.
        ShareFull,
        // A live entry of that uid was registered by another user, or its entry went less than
        // kUidGrace ago: only its registrant may register that uid.
        NotRegistrant,
    };
    enum class UnregisterResult {
        Removed,
        // No live entry of that uid.
        Missing,
        // The live entry of that uid was registered by another user, and is kept.
        NotRegistrant,
    };

    // How long a uid stays its registrant's after its entry went, by its lease running out or by
    // its registrant's removal: a room's uid is its topic's id, which anyone can read and which
    // outlives the entry, so a user that takes it first would lock the room's owner out. A day
    // covers an owner away over a night, or a server down as long, and is the longest lease a
    // registration may ask for (RepositoryService::kMaxLeaseSeconds).
    static constexpr std::chrono::hours kUidGrace{24};

    virtual ~RepositoryStore() = default;

    // Stores the description under its (non-empty) uid in that store, replacing a held entry of
    // the same uid that the same user registered and moving it to the end of the store's order. The entry
    // stays for at least the lease from now. The store keeps the description object: the caller must not
    // change it. A uid whose entry went within kUidGrace is taken only by the user that had it.
    virtual RegisterResult registerEntry(const QString& storeId,
                                         const std::shared_ptr<ResourceDescription>& description,
                                         const QString& user, std::chrono::seconds lease,
                                         bool checkVersion) = 0;
    // Every live entry of the store that answers any of the templates, each once, in store order.
    // With a budget the matching stops once it is exhausted; the list is then incomplete.
    virtual ResourceDescriptionList discover(const QString& storeId, const ResourceDescriptionList& templates,
                                             MatchBudget* budget = nullptr) = 0;
    // The same answer as discover when the store can tell at once that at most maxCandidates of
    // its entries may answer the templates (an index of literal criteria), so that the matching is
    // short; nothing otherwise (and for a store it does not hold), and discover then answers. The
    // budget bounds that matching as discover's.
    virtual std::optional<ResourceDescriptionList> discoverFew(const QString& storeId,
                                                               const ResourceDescriptionList& templates,
                                                               qsizetype maxCandidates, MatchBudget* budget = nullptr) {
        Q_UNUSED(storeId);
        Q_UNUSED(templates);
        Q_UNUSED(maxCandidates);
        Q_UNUSED(budget);
        return std::nullopt;
    }
    // Removes the entry of that uid if the user registered it; the uid stays the user's for
    // kUidGrace.
    virtual UnregisterResult unregisterSingle(const QString& storeId, const QString& uid,
                                              const QString& user) = 0;
    // Removes the store's entries registered by the user, their uids kept as unregisterSingle
    // keeps one; the number removed.
    virtual int unregisterOwner(const QString& storeId, const QString& user) = 0;
    // Live entries of the store.
    virtual int count(const QString& storeId) = 0;
};

} // namespace tavmesh::server
