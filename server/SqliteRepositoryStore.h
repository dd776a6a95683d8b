#pragma once

#include "core/LoggableObject.h"
#include "server/MemoryRepositoryStore.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh::server {

class SqliteDatabase;

// The repository kept across a restart: the memory store answers every request as before, and
// each change it takes is written through to an SQLite file. Leases are kept as wall-clock expiry
// times, so an entry's lease runs on while the server is down; at the start the entries still
// live are put back in their order, with their registrants, and the rest are dropped.
//
// A change is written under the database's lock together with the memory store's change, so the
// file and the memory store take concurrent changes in the same order. Discoveries and counts
// never touch the file.
class SqliteRepositoryStore : public RepositoryStore, public LoggableObject {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* kFileName = "repository.sqlite";
    // Rows whose lease has run out are deleted at most this often, on a change.
    static constexpr std::chrono::seconds kSweepInterval{60};

    // The store over the file at path, loaded into memory (which must be empty). An unreadable
    // file is moved aside and the store starts empty; when no file can be had at all the memory
    // store alone is answered, with an error logged.
    static std::shared_ptr<RepositoryStore>
    open(const QString& path, std::shared_ptr<MemoryRepositoryStore> memory, WallClock wallClock = {});

    SqliteRepositoryStore(std::unique_ptr<SqliteDatabase> database,
                          std::shared_ptr<MemoryRepositoryStore> memory, WallClock wallClock);
    ~SqliteRepositoryStore() override;

    RegisterResult registerEntry(const QString& storeId,
                                 const std::shared_ptr<ResourceDescription>& description, const QString& user,
                                 std::chrono::seconds lease, bool checkVersion) override;
    ResourceDescriptionList discover(const QString& storeId, const ResourceDescriptionList& templates,
                                     MatchBudget* budget = nullptr) override;
    UnregisterResult unregisterSingle(const QString& storeId, const QString& uid,
                                      const QString& user) override;
    int unregisterOwner(const QString& storeId, const QString& user) override;
    int count(const QString& storeId) override;

private:
    // Under the database's lock.
    void load();
    void sweep(qint64 nowMs);
    // Logs a failed write once until a write works again.
    void noteWrite(bool ok, const char* function);

    qint64 nowMs() const;

    const std::unique_ptr<SqliteDatabase> database_;
    const std::shared_ptr<MemoryRepositoryStore> memory_;
    const WallClock wallClock_;
    // Under the database's lock.
    qint64 lastSweepMs_ = 0;
    bool writeFailing_ = false;
};

} // namespace tavmesh::server
