/*
 * Puts an SQLite file behind an in-memory store: requests are answered from memory, and the file
 * is read back only when the store is made. A change goes through changeAndQueue(), which applies
 * it to memory and, if it took effect, hands the writer a closure that later calls write().
 * Construction has a fixed order: load() adds a missing column, notes the start time, sweeps,
 * fills memory with entries and then kept uids, and only then is the writer started. The start
 * time is shared by load() and the later sweeps, which both count a row's lease from it.
 */
#include "server/store/SqliteRepositoryStore.h"

#include "discovery/DiscoveryUtils.h"
#include "server/repository/RepositoryService.h"
#include "server/store/MemoryRepositoryRestore.h"
#include "server/store/RepositoryRowParser.h"
#include "server/store/SqliteDatabase.h"
#include "server/store/SqliteStatement.h"

#include <QAnyStringView>
#include <algorithm>

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionOpen = "-[SqliteRepositoryStore open]";
constexpr const char* kFunctionWrite = "-[SqliteRepositoryStore write]";
constexpr const char* kWriterThread = "repo writer";

// position: the store order (a replacement takes a new, last one). description: the "ResDescr"
// text. expires_ms: the end of the lease, milliseconds since the epoch; lease_ms: the lease asked
// for (0 in rows written before it was kept). A uid kept for its registrant after its entry went
// is a row of repository_kept_uids until kept_until_ms.
const QStringList kSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS repository_entries ("
                   "position INTEGER PRIMARY KEY, store_id TEXT NOT NULL, uid TEXT NOT NULL, "
                   "registrant TEXT NOT NULL, description TEXT NOT NULL, expires_ms INTEGER NOT NULL, "
                   "lease_ms INTEGER NOT NULL DEFAULT 0, UNIQUE (store_id, uid))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS repository_entries_by_registrant "
                   "ON repository_entries (store_id, registrant)"),
    QStringLiteral(
        "CREATE INDEX IF NOT EXISTS repository_entries_by_expiry ON repository_entries (expires_ms)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS repository_kept_uids ("
                   "store_id TEXT NOT NULL, uid TEXT NOT NULL, registrant TEXT NOT NULL, "
                   "kept_until_ms INTEGER NOT NULL, PRIMARY KEY (store_id, uid))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS repository_kept_uids_by_expiry "
                   "ON repository_kept_uids (kept_until_ms)"),
};

// A file of the version before leases were kept lacks the column.
constexpr const char* kHasLeaseColumn =
    "SELECT 1 FROM pragma_table_info('repository_entries') WHERE name = 'lease_ms'";
// Needed because CREATE TABLE IF NOT EXISTS leaves an existing table as it is. Old rows get a
// lease of 0, so for them only expires_ms can reach past the start.
constexpr const char* kAddLeaseColumn =
    "ALTER TABLE repository_entries ADD COLUMN lease_ms INTEGER NOT NULL DEFAULT 0";

// A conflict on (store_id, uid) deletes the old row and inserts a new one. Position is not given,
// so SQLite numbers the new row one past the largest: with positions 1, 2 and 3, registering the
// uid at 2 again leaves 1, 3 and 4, and the next load puts it last.
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO repository_entries "
    "(store_id, uid, registrant, description, expires_ms, lease_ms) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteOne = "DELETE FROM repository_entries WHERE store_id = ? AND uid = ?";
constexpr const char* kDeleteOwner = "DELETE FROM repository_entries WHERE store_id = ? AND registrant = ?";
// The server's downtime ends no lease: from the start every entry has at least its lease again,
// so a row's lease ends at MAX(expires_ms, <start> + lease_ms). The rows are not written for it:
// a start would rewrite them all. Parameters: the start, then the time.
constexpr const char* kDeleteExpired =
    "DELETE FROM repository_entries WHERE expires_ms <= ?2 AND ?1 + lease_ms <= ?2";
// load() reads these columns by number, with expires_ms as 4 and lease_ms as 5, so the list and
// load() must change together. Without the ORDER BY, entries could come back in another order than
// they were stored in.
constexpr const char* kSelect = "SELECT store_id, uid, registrant, description, expires_ms, lease_ms "
                                "FROM repository_entries ORDER BY position";

constexpr const char* kKeepOne = "INSERT OR REPLACE INTO repository_kept_uids "
                                 "(store_id, uid, registrant, kept_until_ms) VALUES (?, ?, ?, ?)";
// The first parameter is the end of the keeping, ahead of the store and the registrant, so the
// arguments in write() stand in that order. It copies from repository_entries and finds nothing
// once the owner's rows are deleted.
constexpr const char* kKeepOwner =
    "INSERT OR REPLACE INTO repository_kept_uids (store_id, uid, registrant, kept_until_ms) "
    "SELECT store_id, uid, registrant, ? FROM repository_entries WHERE store_id = ? AND registrant = ?";
// Kept from the end of the lease, as the memory store keeps them. Parameters: the start, the time,
// the grace.
constexpr const char* kKeepExpired =
    "INSERT OR REPLACE INTO repository_kept_uids (store_id, uid, registrant, kept_until_ms) "
    "SELECT store_id, uid, registrant, MAX(expires_ms, ?1 + lease_ms) + ?3 FROM repository_entries "
    "WHERE expires_ms <= ?2 AND ?1 + lease_ms <= ?2";
constexpr const char* kUnkeep = "DELETE FROM repository_kept_uids WHERE store_id = ? AND uid = ?";
constexpr const char* kDeleteExpiredKept = "DELETE FROM repository_kept_uids WHERE kept_until_ms <= ?";
// The exact complement of kDeleteExpiredKept: a uid whose keeping ends at this very millisecond
// counts as over in both.
constexpr const char* kSelectKept = "SELECT store_id, uid, registrant, kept_until_ms "
                                    "FROM repository_kept_uids WHERE kept_until_ms > ?";

// How many rows ahead the slots a row's put reads are fetched.
constexpr std::size_t kPutAhead = 2;

constexpr qint64 kUidGraceMs = std::chrono::milliseconds(RepositoryStore::kUidGrace).count();
// Widened before the multiplication, so the product is worked out in 64 bits.
constexpr qint64 kMaxLeaseMs = qint64(RepositoryService::kMaxLeaseSeconds) * 1000;

// What a salvage carries over is held to what a registration could have been given: no lease
// beyond the longest, no entry or kept uid ending later than that from now. Parameters: the time,
// then the limit.
constexpr const char* kBoundSalvagedEntries =
    "UPDATE repository_entries SET lease_ms = MIN(MAX(lease_ms, 0), ?2), "
    "expires_ms = MIN(expires_ms, ?1 + ?2) WHERE lease_ms > ?2 OR lease_ms < 0 OR expires_ms > ?1 + ?2";
// Only rows ending too late are touched; a keeping that ends sooner stays as it was.
constexpr const char* kBoundSalvagedKept =
    "UPDATE repository_kept_uids SET kept_until_ms = ?1 + ?2 WHERE kept_until_ms > ?1 + ?2";

} // namespace

std::shared_ptr<RepositoryStore> SqliteRepositoryStore::open(const QString& path,
                                                             std::shared_ptr<MemoryRepositoryStore> memory,
                                                             WallClock wallClock, QString* refusal) {
    // Filled in here as well as in the constructor, because bound may need the clock before there
    // is a store.
    if (!wallClock) {
        wallClock = [] { return std::chrono::system_clock::now(); };
    }
    // Holds wallClock by reference, so the clock may be moved into the store only after
    // openOrMoveAside() has returned.
    const auto bound = [&wallClock](SqliteDatabase& salvaged) {
        const qint64 now =
            std::chrono::duration_cast<std::chrono::milliseconds>(wallClock().time_since_epoch()).count();
        // With a time of 5000 and a longest lease of 1000, an entry with lease 4000 ending at 9000
        // becomes lease 1000 ending at 6000. A negative lease becomes 0. If the first update fails
        // the second is not run, and the answer is false.
        return salvaged.run(kBoundSalvagedEntries, now, kMaxLeaseMs) &&
               salvaged.run(kBoundSalvagedKept, now, kUidGraceMs);
    };
    QString error;
    bool refused = false;
    std::unique_ptr<SqliteDatabase> database =
        SqliteDatabase::openOrMoveAside(path, kSchema, &error, &refused, bound);
    // Tested before the missing database: otherwise a refusal that came without a database would
    // be answered with the memory store instead of null.
    if (refused) {
        if (refusal) {
            *refusal = error;
        }
        return nullptr;
    }
    if (!database) {
        TavLogger::getLogFor(QStringLiteral("SqliteRepositoryStore"))
            ->errorMessage(
                QStringLiteral("The repository is kept in memory only, lost at a restart: %1").arg(error),
                kFunctionOpen);
        // The caller gets the very store it passed in, so requests are served as usual but no
        // change reaches a file.
        return memory;
    }
    return std::make_shared<SqliteRepositoryStore>(std::move(database), std::move(memory),
                                                   std::move(wallClock));
}

// writer_ takes a reference to the database and a callback on this object, so it has to be the
// last member built and the first destroyed. Its thread does not run before start().
SqliteRepositoryStore::SqliteRepositoryStore(std::unique_ptr<SqliteDatabase> database,
                                             std::shared_ptr<MemoryRepositoryStore> memory,
                                             WallClock wallClock)
    : LoggableObject(QStringLiteral("SqliteRepositoryStore")), database_(std::move(database)),
      memory_(std::move(memory)),
      wallClock_(wallClock ? std::move(wallClock)
                           : WallClock([] { return std::chrono::system_clock::now(); })),
      // Rows whose lease ran out while the server ran are swept within a minute, idle or not, and
      // at the stop: what the start finds past its lease ran out while the server was down.
      writer_(*database_, kWriterThread, log(), kFunctionWrite,
              [this](bool last) { return sweep(nowMs(), last); }, kSweepInterval) {
    {
        // Held for the load alone and let go at the end of the block, as the writer thread needs
        // the same lock for its writes.
        const auto lock = database_->lock();
        load();
    }
    // Not before load() has set startMs_. A sweep with a start of 0 would test 0 + lease_ms
    // against the time, which holds for practically every row, and so delete entries whose
    // expires_ms passed during the downtime.
    writer_.start();
}

// The writer writes what is queued as it goes.
SqliteRepositoryStore::~SqliteRepositoryStore() = default;

// Wall-clock time, because the values are stored and compared again by a later process; a steady
// clock's readings mean nothing after a restart.
qint64 SqliteRepositoryStore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallClock_().time_since_epoch()).count();
}

bool SqliteRepositoryStore::addLeaseColumn() {
    SqliteStatement* has = database_->statement(kHasLeaseColumn);
    if (!has) {
        return false;
    }
    const SqliteStatement::Step step = has->step();
    // The answer is saved first, because a SELECT left standing on a row keeps its read open.
    has->reset();
    // A row means the column is there, and no row means it has to be added. A failed step answers
    // false without trying to alter the table.
    return step == SqliteStatement::Step::Row ||
           (step == SqliteStatement::Step::Done && database_->exec(kAddLeaseColumn));
}

void SqliteRepositoryStore::load() {
    // Read once and used for the sweep, the entries and the kept uids, so all three judge a row
    // against the same moment.
    const qint64 now = nowMs();
    if (!addLeaseColumn()) {
        log()->errorMessage(
            QStringLiteral("Cannot add the leases to %1: %2").arg(database_->path(), database_->lastError()),
            kFunctionOpen);
    }
    // Set before the sweep, which binds it.
    startMs_ = now;
    // With the start equal to the time, an entry goes only if its expires_ms has passed and its
    // lease_ms is 0 or less. At 10000, a row that ended at 4000 with lease 3000 stays, since 13000
    // is still ahead; with lease 0 it goes, and its uid is kept for the grace from 10000.
    noteWrite(database_->transaction([&] { return sweep(now, true); }));
    SqliteStatement* select = database_->statement(kSelect);
    if (!select) {
        log()->errorMessage(
            QStringLiteral("Cannot read %1: %2").arg(database_->path(), database_->lastError()),
            kFunctionOpen);
        return;
    }
    int loaded = 0;
    int unreadable = 0;
    int refused = 0;
    SqliteStatement::Step step = SqliteStatement::Step::Done;
    {
        // Parsed beside this thread, put back here in the file's order, the index filed at the end.
        MemoryRepositoryRestore restore(*memory_);
        // Called with batches of parsed rows. Each row ends up in exactly one of the three
        // counters, which the messages below report.
        RepositoryRowParser rows([&](std::vector<RepositoryRowParser::Parsed>& batch) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // In a batch of five, rows 0, 1 and 2 fetch ahead for rows 2, 3 and 4, and the
                // last two fetch nothing. The row ahead has not been put yet, so its registration
                // is still whole; one that could not be parsed has none and is passed over.
                if (const std::size_t next = i + kPutAhead; next < batch.size() && batch[next].registration) {
                    restore.prefetch(*batch[next].storeId, *batch[next].registration, kPutAhead);
                }
                RepositoryRowParser::Parsed& row = batch[i];
                if (!row.registration) {
                    ++unreadable;
                } else if (restore.put(*row.storeId, std::move(*row.registration), row.left) ==
                           RegisterResult::Stored) {
                    ++loaded;
                } else {
                    ++refused;
                }
            }
        });
        QString storeId;
        for (step = select->step(); step == SqliteStatement::Step::Row; step = select->step()) {
            // Most rows are of one store: its id is made once.
            if (const QByteArrayView id = select->utf8At(0); !QAnyStringView::equal(QUtf8StringView(id), storeId)) {
                storeId = QString::fromUtf8(id);
            }
            // The same end as in kDeleteExpired, taken relative to now, which is also the start.
            // At 10000, a row with lease 3000 gets 3000 if it ended at 4000, and 5000 if it ends
            // at 15000.
            const auto left = std::chrono::milliseconds(std::max(select->int64At(4) - now, select->int64At(5)));
            rows.add(storeId, select->utf8At(1), select->utf8At(2), select->utf8At(3), left);
        }
        // Must come while restore still lives and before the counters are read, since rows may
        // still be on their way through the parser.
        rows.finish();
    }
    // Entries read before the failure stay in memory, and the kept uids are still loaded.
    if (step == SqliteStatement::Step::Failed) {
        log()->errorMessage(QStringLiteral("Reading %1 stopped after %2 entries: %3")
                                .arg(database_->path())
                                .arg(loaded)
                                .arg(database_->lastError()),
                            kFunctionOpen);
    }
    select->reset();
    const int kept = loadKeptUids(now);
    if (unreadable > 0 || refused > 0) {
        log()->warnMessage(
            QStringLiteral("%1 entries of %2 were not read back and %3 did not fit the repository")
                .arg(unreadable)
                .arg(database_->path())
                .arg(refused),
            kFunctionOpen);
    }
    log()->infoMessage(QStringLiteral("%1 live entries and %2 kept uids loaded from %3")
                           .arg(loaded)
                           .arg(kept)
                           .arg(database_->path()),
                       kFunctionOpen);
}

int SqliteRepositoryStore::loadKeptUids(qint64 now) {
    SqliteStatement* select = database_->statement(kSelectKept);
    if (!select || !select->bind(1, now)) {
        log()->errorMessage(
            QStringLiteral("Cannot read %1: %2").arg(database_->path(), database_->lastError()),
            kFunctionOpen);
        return 0;
    }
    int kept = 0;
    SqliteStatement::Step step = select->step();
    for (; step == SqliteStatement::Step::Row; step = select->step()) {
        const QString storeId = select->textAt(0);
        const QString uid = select->textAt(1);
        // Such a row names no uid to keep; it is skipped and not counted.
        if (storeId.isEmpty() || uid.isEmpty()) {
            continue;
        }
        // The time left is above zero, because kSelectKept answers only rows ending after now.
        memory_->restoreGrace(storeId, uid, select->textAt(2),
                              std::chrono::milliseconds(select->int64At(3) - now));
        ++kept;
    }
    if (step == SqliteStatement::Step::Failed) {
        log()->errorMessage(QStringLiteral("Reading the kept uids of %1 stopped after %2: %3")
                                .arg(database_->path())
                                .arg(kept)
                                .arg(database_->lastError()),
                            kFunctionOpen);
    }
    select->reset();
    return kept;
}

// Each kind takes two statements, the second run only if the first worked; the answer is whether
// both did. They depend on running in one transaction, so that the two tables agree.
bool SqliteRepositoryStore::write(const Change& change) {
    switch (change.kind) {
    // The only kind that reads description, which is null for removals. The uid belongs to a live
    // entry again, so its row among the kept uids is dropped.
    case Change::Kind::Upsert:
        return database_->run(kUpsert, change.storeId, change.key, change.user,
                              DiscoveryUtils::resourceToXmlString(*change.description), change.expiresMs,
                              change.leaseMs) &&
               database_->run(kUnkeep, change.storeId, change.key);
    case Change::Kind::RemoveOne:
        return database_->run(kKeepOne, change.storeId, change.key, change.user, change.expiresMs) &&
               database_->run(kDeleteOne, change.storeId, change.key);
    // The order matters here: the uids to keep are selected from the very rows the second
    // statement deletes. The key is the registrant, not a uid.
    case Change::Kind::RemoveOwner:
        return database_->run(kKeepOwner, change.expiresMs, change.storeId, change.key) &&
               database_->run(kDeleteOwner, change.storeId, change.key);
    }
    return false;
}

// Answers whether the file took the work, so a sweep that is not yet due counts as a success. With
// force the interval is ignored.
bool SqliteRepositoryStore::sweep(qint64 now, bool force) {
    // After a sweep at 100000, a call at 130000 does nothing and one at 160000 sweeps.
    if (!force && now - lastSweepMs_ < std::chrono::milliseconds(kSweepInterval).count()) {
        return true;
    }
    // Noted before the statements run, so a sweep that fails is not tried again with every batch
    // but after the next interval, or when forced.
    lastSweepMs_ = now;
    // Uids are copied before their entries are deleted, and both statements get the same start and
    // time so that they pick the same rows. The kept uids are cleared last: with a grace of 1000,
    // a lease that ended at 2000 and is swept at 5000 is kept until 3000, so its row is written
    // and removed in the same sweep.
    return database_->run(kKeepExpired, startMs_, now, kUidGraceMs) &&
           database_->run(kDeleteExpired, startMs_, now) && database_->run(kDeleteExpiredKept, now);
}

void SqliteRepositoryStore::noteWrite(bool ok) {
    writer_.noteWrite(ok);
}

// The change is described in full beforehand, and work then decides whether it counts. The caller
// gets work's result as soon as the change is queued, without waiting for the file.
template <typename Result, typename Work>
Result SqliteRepositoryStore::changeAndQueue(Change change, Work&& work) {
    // Made before the writer's lock, which every change waits for; dropped after it when nothing changed.
    SqliteWriter::Write write = [this, change = std::move(change)] { return this->write(change); };
    return writer_.change([&](SqliteWriter::Write& queued) {
        bool changed = false;
        const Result result = work(changed);
        // Without a change queued stays empty, so a refused registration or a removal that found
        // nothing costs the file no write.
        if (changed) {
            queued = std::move(write);
        }
        return result;
    });
}

RepositoryStore::RegisterResult
SqliteRepositoryStore::registerEntry(const QString& storeId,
                                     const std::shared_ptr<ResourceDescription>& description,
                                     const QString& user, std::chrono::seconds lease, bool checkVersion) {
    // The keys and bytes are worked out before the writer's lock too.
    MemoryRepositoryStore::Registration registration = MemoryRepositoryStore::prepare(description, user);
    const qint64 leaseMs = std::chrono::milliseconds(lease).count();
    // Copies the uid before the closure below moves the registration away. The end is counted from
    // here, not from when the row is written, and the lease is stored beside it so that load() can
    // grant it in full again.
    Change change{Change::Kind::Upsert, storeId, registration.uid, user, description, nowMs() + leaseMs, leaseMs};
    return changeAndQueue<RegisterResult>(std::move(change), [&](bool& changed) {
        const RegisterResult result = memory_->registerEntry(storeId, std::move(registration), lease, checkVersion);
        changed = result == RegisterResult::Stored;
        return result;
    });
}

ResourceDescriptionList SqliteRepositoryStore::discover(const QString& storeId,
                                                        const ResourceDescriptionList& templates,
                                                        MatchBudget* budget) {
    return memory_->discover(storeId, templates, budget);
}

std::optional<ResourceDescriptionList> SqliteRepositoryStore::discoverFew(const QString& storeId,
                                                                          const ResourceDescriptionList& templates,
                                                                          qsizetype maxCandidates,
                                                                          MatchBudget* budget) {
    return memory_->discoverFew(storeId, templates, maxCandidates, budget);
}

RepositoryStore::UnregisterResult
SqliteRepositoryStore::unregisterSingle(const QString& storeId, const QString& uid, const QString& user) {
    // No description and no lease; the time is the end of the uid's keeping, counted from the
    // request.
    Change change{Change::Kind::RemoveOne, storeId, uid, user, nullptr, nowMs() + kUidGraceMs};
    return changeAndQueue<UnregisterResult>(std::move(change), [&](bool& changed) {
        const UnregisterResult result = memory_->unregisterSingle(storeId, uid, user);
        // kKeepOne writes the requesting user as the registrant, so it may run only when the
        // memory store has really removed the entry for that user.
        changed = result == UnregisterResult::Removed;
        return result;
    });
}

int SqliteRepositoryStore::unregisterOwner(const QString& storeId, const QString& user) {
    // One change covers the owner however many entries there are: removing three still queues a
    // single write of two statements. The registrant is passed as the key, which is what both
    // statements match on.
    Change change{Change::Kind::RemoveOwner, storeId, user, user, nullptr, nowMs() + kUidGraceMs};
    return changeAndQueue<int>(std::move(change), [&](bool& changed) {
        const int removed = memory_->unregisterOwner(storeId, user);
        changed = removed > 0;
        return removed;
    });
}

int SqliteRepositoryStore::count(const QString& storeId) {
    return memory_->count(storeId);
}

} // namespace tavmesh::server
