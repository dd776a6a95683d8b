/*
 * Keeps repository entries in an SQLite table across restarts while a MemoryRepositoryStore
 * answers the requests. open joins the two, or hands back the memory store alone when no database
 * can be opened, and the constructor loads the live rows into memory. After that a change goes to
 * memory first, and only one that memory accepted is written to the table, with the database's
 * lock held over both steps. Lookups and counts read memory alone. A failed write does not undo
 * the change in memory; it is logged through noteWrite.
 */
#include "server/SqliteRepositoryStore.h"

#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "server/SqliteDatabase.h"
#include "server/SqliteStatement.h"

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionOpen = "-[SqliteRepositoryStore open]";
constexpr const char* kFunctionRegister = "-[SqliteRepositoryStore register]";
constexpr const char* kFunctionUnregister = "-[SqliteRepositoryStore unregister]";

// position: the store order (a replacement takes a new, last one). description: the "ResDescr"
// text. expires_ms: the end of the lease, milliseconds since the epoch.
const QStringList kSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS repository_entries ("
                   "position INTEGER PRIMARY KEY, store_id TEXT NOT NULL, uid TEXT NOT NULL, "
                   "registrant TEXT NOT NULL, description TEXT NOT NULL, expires_ms INTEGER NOT NULL, "
                   "UNIQUE (store_id, uid))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS repository_entries_by_registrant "
                   "ON repository_entries (store_id, registrant)"),
    QStringLiteral(
        "CREATE INDEX IF NOT EXISTS repository_entries_by_expiry ON repository_entries (expires_ms)"),
};

// OR REPLACE works through the UNIQUE (store_id, uid) constraint: the old row is deleted and a new
// one inserted. The position is left out, so SQLite assigns it.
constexpr const char* kUpsert = "INSERT OR REPLACE INTO repository_entries "
                                "(store_id, uid, registrant, description, expires_ms) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteOne = "DELETE FROM repository_entries WHERE store_id = ? AND uid = ?";
constexpr const char* kDeleteOwner = "DELETE FROM repository_entries WHERE store_id = ? AND registrant = ?";
// "<=" here and ">" in kSelectLive split the rows without gap or overlap: an entry with expires_ms
// 5000 is expired when the time is exactly 5000.
constexpr const char* kDeleteExpired = "DELETE FROM repository_entries WHERE expires_ms <= ?";
constexpr const char* kSelectLive = "SELECT store_id, uid, registrant, description, expires_ms "
                                    "FROM repository_entries WHERE expires_ms > ? ORDER BY position";

} // namespace

// Callers get the same interface either way, so a database that does not open costs only the
// persistence, not the service.
std::shared_ptr<RepositoryStore> SqliteRepositoryStore::open(const QString& path,
                                                             std::shared_ptr<MemoryRepositoryStore> memory,
                                                             WallClock wallClock) {
    QString error;
    std::unique_ptr<SqliteDatabase> database = SqliteDatabase::openOrMoveAside(path, kSchema, &error);
    if (!database) {
        TavLogger::getLogFor(QStringLiteral("SqliteRepositoryStore"))
            ->errorMessage(
                QStringLiteral("The repository is kept in memory only, lost at a restart: %1").arg(error),
                kFunctionOpen);
        return memory;
    }
    return std::make_shared<SqliteRepositoryStore>(std::move(database), std::move(memory),
                                                   std::move(wallClock));
}

// Without a clock from the caller the system clock is used. It has to be a wall clock, because the
// expiry times in the file must still make sense to the next process.
SqliteRepositoryStore::SqliteRepositoryStore(std::unique_ptr<SqliteDatabase> database,
                                             std::shared_ptr<MemoryRepositoryStore> memory,
                                             WallClock wallClock)
    : LoggableObject(QStringLiteral("SqliteRepositoryStore")), database_(std::move(database)),
      memory_(std::move(memory)),
      wallClock_(wallClock ? std::move(wallClock)
                           : WallClock([] { return std::chrono::system_clock::now(); })) {
    // The database's statements and the sweep time are used under this lock in the other methods
    // too, so load expects it to be held.
    const auto lock = database_->lock();
    load();
}

SqliteRepositoryStore::~SqliteRepositoryStore() = default;

qint64 SqliteRepositoryStore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallClock_().time_since_epoch()).count();
}

void SqliteRepositoryStore::load() {
    // Read once, so that the sweep, the select and the remaining leases all go by the same moment.
    const qint64 now = nowMs();
    // Clears out rows that ran out while the server was down. The select tests the expiry itself,
    // so an expired row is not loaded even if this delete fails.
    sweep(now);
    SqliteStatement* select = database_->statement(kSelectLive);
    // Parameters are counted from 1, while the columns read below are counted from 0.
    if (!select || !select->bind(1, now)) {
        log()->errorMessage(
            QStringLiteral("Cannot read %1: %2").arg(database_->path(), database_->lastError()),
            kFunctionOpen);
        return;
    }
    int loaded = 0;
    int unreadable = 0;
    int refused = 0;
    ResourceDescriptionXMLParser parser;
    SqliteStatement::Step step = select->step();
    for (; step == SqliteStatement::Step::Row; step = select->step()) {
        const QString storeId = select->textAt(0);
        const QString uid = select->textAt(1);
        std::shared_ptr<ResourceDescription> description =
            parser.loadResourceDescriptionFromXML(select->textAt(3).toUtf8());
        // Deletes find a row by its uid column, so a description that carries another uid is not
        // loaded. The row is skipped and counted, and the rest are still read.
        if (!description || description->uid() != uid || storeId.isEmpty() || uid.isEmpty()) {
            ++unreadable;
            continue;
        }
        // An entry gets what is left of its lease, not a full new one: expires_ms 90000 at 60000
        // leaves 30 seconds. The select's condition keeps this above zero.
        const auto left = std::chrono::milliseconds(select->int64At(4) - now);
        if (memory_->restoreEntry(storeId, description, select->textAt(2), left) == RegisterResult::Stored) {
            ++loaded;
        } else {
            ++refused;
        }
    }
    // The loop ends on a failure as well as at the last row. What was loaded up to then stays in
    // memory.
    if (step == SqliteStatement::Step::Failed) {
        log()->errorMessage(QStringLiteral("Reading %1 stopped after %2 entries: %3")
                                .arg(database_->path())
                                .arg(loaded)
                                .arg(database_->lastError()),
                            kFunctionOpen);
    }
    select->reset();
    if (unreadable > 0 || refused > 0) {
        log()->warnMessage(
            QStringLiteral("%1 entries of %2 were not read back and %3 did not fit the repository")
                .arg(unreadable)
                .arg(database_->path())
                .arg(refused),
            kFunctionOpen);
    }
    log()->infoMessage(QStringLiteral("%1 live entries loaded from %2").arg(loaded).arg(database_->path()),
                       kFunctionOpen);
}

void SqliteRepositoryStore::sweep(qint64 now) {
    // Limits the delete to one per kSweepInterval however often entries are registered. A
    // lastSweepMs_ of 0 stands for no sweep so far and lets the first one through.
    if (lastSweepMs_ != 0 && now - lastSweepMs_ < std::chrono::milliseconds(kSweepInterval).count()) {
        return;
    }
    // Noted before the delete runs, so a failing one is not tried again on each registration but
    // only after the next interval.
    lastSweepMs_ = now;
    SqliteStatement* expired = database_->statement(kDeleteExpired);
    noteWrite(expired && expired->bind(1, now) && expired->run(), kFunctionRegister);
}

void SqliteRepositoryStore::noteWrite(bool ok, const char* function) {
    // Equal means the state has not changed, and nothing is logged. Writes that go well, fail,
    // fail and go well again give one error at the second and one message at the fourth, not a
    // line for each.
    if (ok == !writeFailing_) {
        return;
    }
    writeFailing_ = !ok;
    if (ok) {
        log()->infoMessage(QStringLiteral("Writing %1 works again").arg(database_->path()), function);
    } else {
        // Memory stays right; what a restart would lose is what was not written.
        log()->errorMessage(QStringLiteral("Cannot write %1, changes are kept in memory only: %2")
                                .arg(database_->path(), database_->lastError()),
                            function);
    }
}

RepositoryStore::RegisterResult
SqliteRepositoryStore::registerEntry(const QString& storeId,
                                     const std::shared_ptr<ResourceDescription>& description,
                                     const QString& user, std::chrono::seconds lease, bool checkVersion) {
    // Done before the lock is taken, so that building the XML does not hold up other writers. The
    // description must not be null.
    const QString text = DiscoveryUtils::resourceToXmlString(*description);
    const auto lock = database_->lock();
    // Memory decides whether the entry is accepted; on a refusal the table is left untouched.
    const RegisterResult result = memory_->registerEntry(storeId, description, user, lease, checkVersion);
    if (result != RegisterResult::Stored) {
        return result;
    }
    const qint64 now = nowMs();
    SqliteStatement* upsert = database_->statement(kUpsert);
    // The bind numbers follow the column order in kUpsert, and the chain stops at the first step
    // that fails. The lease is turned into an absolute time: 60 seconds registered at 1000000 ms
    // expires at 1060000.
    noteWrite(upsert && upsert->bind(1, storeId) && upsert->bind(2, description->uid()) &&
                  upsert->bind(3, user) && upsert->bind(4, text) &&
                  upsert->bind(5, now + std::chrono::milliseconds(lease).count()) && upsert->run(),
              kFunctionRegister);
    // Registering is what adds rows, so expired ones are cleared here and no timer is needed.
    sweep(now);
    // Still Stored when the write failed, since the entry is live in memory.
    return result;
}

ResourceDescriptionList SqliteRepositoryStore::discover(const QString& storeId,
                                                        const ResourceDescriptionList& templates,
                                                        MatchBudget* budget) {
    // Runs without the database's lock, so a long match does not hold up writes. Guarding the
    // entries against changes made meanwhile is therefore left to memory_.
    return memory_->discover(storeId, templates, budget);
}

RepositoryStore::UnregisterResult
SqliteRepositoryStore::unregisterSingle(const QString& storeId, const QString& uid, const QString& user) {
    // Covers both removals. Otherwise the same uid could be registered again between them, and the
    // delete would take the new row while memory kept the entry.
    const auto lock = database_->lock();
    const UnregisterResult result = memory_->unregisterSingle(storeId, uid, user);
    // kDeleteOne does not look at the registrant: user goes to memory alone, and only its Removed
    // lets the row be deleted.
    if (result == UnregisterResult::Removed) {
        SqliteStatement* remove = database_->statement(kDeleteOne);
        noteWrite(remove && remove->bind(1, storeId) && remove->bind(2, uid) && remove->run(),
                  kFunctionUnregister);
    }
    return result;
}

int SqliteRepositoryStore::unregisterOwner(const QString& storeId, const QString& user) {
    const auto lock = database_->lock();
    const int removed = memory_->unregisterOwner(storeId, user);
    // When memory removed nothing, the database is not touched. Otherwise one statement deletes
    // all the user's rows in this store, and those in other stores stay.
    if (removed > 0) {
        SqliteStatement* remove = database_->statement(kDeleteOwner);
        noteWrite(remove && remove->bind(1, storeId) && remove->bind(2, user) && remove->run(),
                  kFunctionUnregister);
    }
    return removed;
}

int SqliteRepositoryStore::count(const QString& storeId) {
    return memory_->count(storeId);
}

} // namespace tavmesh::server
