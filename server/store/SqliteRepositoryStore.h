#pragma once

#include "core/LoggableObject.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/store/SqliteWriter.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh::server {

class SqliteDatabase;

// The repository kept across a restart: the memory store answers every request as before, and
// each change it takes is written to an SQLite file. Leases are kept as wall-clock expiry times
// with the lease each registration asked for. The server's own downtime ends no lease: at the
// start every entry is put back in its order, with its registrant, for at least its lease from
// then (its owner's keep-alive renews it), and the uids kept for their registrants
// (RepositoryStore::kUidGrace, from the end of a lease or a removal) are put back until their end.
//
// The file is written on a thread of its own (a SqliteWriter, "repo writer"), so a slow disk never
// holds up a connection's loop: a change is queued together with the memory store's change, under
// one lock, so the file takes changes in the memory store's order; the writer commits what has
// queued up in one transaction. What is queued when the store goes is written first; a crash loses
// at most the changes of the last moments. Discoveries and counts never touch the file.
class SqliteRepositoryStore : public RepositoryStore, public LoggableObject {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* kFileName = "repository.sqlite";
    // Rows whose lease has run out are deleted (their uids kept) this often, with a batch of
    // changes or alone, and at the stop.
    static constexpr std::chrono::seconds kSweepInterval{60};
    // Changes waiting for the writer; a change beyond them waits until the writer catches up.
    static constexpr std::size_t kMaxPendingChanges = SqliteWriter::kMaxPendingChanges;

    // The store over the file at path, loaded into memory (which must be empty). An unreadable
    // file of the server's own is moved aside and the store starts with what still reads of it, no
    // lease nor kept uid of it beyond its limits; when no file can be had at all the memory store
    // alone is answered, with an error logged. Null when what stands at path is not the server's
    // own (a link, another user's file): refused and left as it is, *refusal saying so.
    static std::shared_ptr<RepositoryStore> open(const QString& path,
                                                 std::shared_ptr<MemoryRepositoryStore> memory,
                                                 WallClock wallClock = {}, QString* refusal = nullptr);

    SqliteRepositoryStore(std::unique_ptr<SqliteDatabase> database,
                          std::shared_ptr<MemoryRepositoryStore> memory, WallClock wallClock);
    // Writes what is queued, then ends the writer.
    ~SqliteRepositoryStore() override;

    RegisterResult registerEntry(const QString& storeId,
                                 const std::shared_ptr<ResourceDescription>& description, const QString& user,
                                 std::chrono::seconds lease, bool checkVersion) override;
    ResourceDescriptionList discover(const QString& storeId, const ResourceDescriptionList& templates,
                                     MatchBudget* budget = nullptr) override;
    std::optional<ResourceDescriptionList> discoverFew(const QString& storeId, const ResourceDescriptionList& templates,
                                                       qsizetype maxCandidates,
                                                       MatchBudget* budget = nullptr) override;
    UnregisterResult unregisterSingle(const QString& storeId, const QString& uid,
                                      const QString& user) override;
    int unregisterOwner(const QString& storeId, const QString& user) override;
    int count(const QString& storeId) override;

private:
    struct Change {
        enum class Kind { Upsert, RemoveOne, RemoveOwner } kind;
        QString storeId;
        // The uid, or the registrant for RemoveOwner.
        QString key;
        QString user;
        // Kept by the memory store unchanged, so the writer may read it.
        std::shared_ptr<ResourceDescription> description;
        // The end of the lease; for a removal, the end of the uid's keeping.
        qint64 expiresMs = 0;
        qint64 leaseMs = 0;
    };

    // Waits for room in the writer's queue, then under its lock runs work(changed), the memory
    // store's change, which answers its result and sets changed when the change is to be written.
    template <typename Result, typename Work> Result changeAndQueue(Change change, Work&& work);
    // At the start, before the writer runs.
    void load();
    // Whether the file has the leases' column, added if need be.
    bool addLeaseColumn();
    // The number put back.
    int loadKeptUids(qint64 nowMs);
    // On the writer thread, under the database's lock.
    bool write(const Change& change);
    bool sweep(qint64 nowMs, bool force);
    // Logs a failed write once until a write works again.
    void noteWrite(bool ok);

    qint64 nowMs() const;

    const std::unique_ptr<SqliteDatabase> database_;
    const std::shared_ptr<MemoryRepositoryStore> memory_;
    const WallClock wallClock_;

    // When the entries were loaded: each has at least its lease from then.
    qint64 startMs_ = 0;
    // The writer's own.
    qint64 lastSweepMs_ = 0;

    // Last: it runs on the members above.
    SqliteWriter writer_;
};

} // namespace tavmesh::server
