#include "server/store/SqliteRepositoryStore.h"

#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "server/store/SqliteDatabase.h"
#include "server/store/SqliteStatement.h"

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionOpen = "-[SqliteRepositoryStore open]";
constexpr const char* kFunctionWrite = "-[SqliteRepositoryStore write]";
constexpr const char* kWriterThread = "repo writer";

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

constexpr const char* kUpsert = "INSERT OR REPLACE INTO repository_entries "
                                "(store_id, uid, registrant, description, expires_ms) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteOne = "DELETE FROM repository_entries WHERE store_id = ? AND uid = ?";
constexpr const char* kDeleteOwner = "DELETE FROM repository_entries WHERE store_id = ? AND registrant = ?";
constexpr const char* kDeleteExpired = "DELETE FROM repository_entries WHERE expires_ms <= ?";
constexpr const char* kSelectLive = "SELECT store_id, uid, registrant, description, expires_ms "
                                    "FROM repository_entries WHERE expires_ms > ? ORDER BY position";

} // namespace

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

SqliteRepositoryStore::SqliteRepositoryStore(std::unique_ptr<SqliteDatabase> database,
                                             std::shared_ptr<MemoryRepositoryStore> memory,
                                             WallClock wallClock)
    : LoggableObject(QStringLiteral("SqliteRepositoryStore")), database_(std::move(database)),
      memory_(std::move(memory)),
      wallClock_(wallClock ? std::move(wallClock)
                           : WallClock([] { return std::chrono::system_clock::now(); })),
      writer_(*database_, kWriterThread, log(), kFunctionWrite, [this] { return sweep(nowMs(), false); }) {
    {
        const auto lock = database_->lock();
        load();
    }
    writer_.start();
}

// The writer writes what is queued as it goes.
SqliteRepositoryStore::~SqliteRepositoryStore() = default;

qint64 SqliteRepositoryStore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallClock_().time_since_epoch()).count();
}

void SqliteRepositoryStore::load() {
    const qint64 now = nowMs();
    noteWrite(sweep(now, true));
    SqliteStatement* select = database_->statement(kSelectLive);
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
        if (!description || description->uid() != uid || storeId.isEmpty() || uid.isEmpty()) {
            ++unreadable;
            continue;
        }
        const auto left = std::chrono::milliseconds(select->int64At(4) - now);
        if (memory_->restoreEntry(storeId, description, select->textAt(2), left) == RegisterResult::Stored) {
            ++loaded;
        } else {
            ++refused;
        }
    }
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

bool SqliteRepositoryStore::write(const Change& change) {
    switch (change.kind) {
    case Change::Kind::Upsert:
        return database_->run(kUpsert, change.storeId, change.key, change.user,
                              DiscoveryUtils::resourceToXmlString(*change.description), change.expiresMs);
    case Change::Kind::RemoveOne:
        return database_->run(kDeleteOne, change.storeId, change.key);
    case Change::Kind::RemoveOwner:
        return database_->run(kDeleteOwner, change.storeId, change.key);
    }
    return false;
}

bool SqliteRepositoryStore::sweep(qint64 now, bool force) {
    if (!force && now - lastSweepMs_ < std::chrono::milliseconds(kSweepInterval).count()) {
        return true;
    }
    lastSweepMs_ = now;
    return database_->run(kDeleteExpired, now);
}

void SqliteRepositoryStore::noteWrite(bool ok) {
    writer_.noteWrite(ok);
}

template <typename Result, typename Work> Result SqliteRepositoryStore::changeAndQueue(Work&& work) {
    return writer_.change([&](SqliteWriter::Write& write) {
        Change change;
        const Result result = work(change);
        if (!change.storeId.isEmpty()) {
            write = [this, change = std::move(change)] { return this->write(change); };
        }
        return result;
    });
}

RepositoryStore::RegisterResult
SqliteRepositoryStore::registerEntry(const QString& storeId,
                                     const std::shared_ptr<ResourceDescription>& description,
                                     const QString& user, std::chrono::seconds lease, bool checkVersion) {
    return changeAndQueue<RegisterResult>([&](Change& change) {
        const RegisterResult result = memory_->registerEntry(storeId, description, user, lease, checkVersion);
        if (result == RegisterResult::Stored) {
            change = Change{Change::Kind::Upsert, storeId,
                            description->uid(),   user,
                            description,          nowMs() + std::chrono::milliseconds(lease).count()};
        }
        return result;
    });
}

ResourceDescriptionList SqliteRepositoryStore::discover(const QString& storeId,
                                                        const ResourceDescriptionList& templates,
                                                        MatchBudget* budget) {
    return memory_->discover(storeId, templates, budget);
}

RepositoryStore::UnregisterResult
SqliteRepositoryStore::unregisterSingle(const QString& storeId, const QString& uid, const QString& user) {
    return changeAndQueue<UnregisterResult>([&](Change& change) {
        const UnregisterResult result = memory_->unregisterSingle(storeId, uid, user);
        if (result == UnregisterResult::Removed) {
            change = Change{Change::Kind::RemoveOne, storeId, uid, user, nullptr, 0};
        }
        return result;
    });
}

int SqliteRepositoryStore::unregisterOwner(const QString& storeId, const QString& user) {
    return changeAndQueue<int>([&](Change& change) {
        const int removed = memory_->unregisterOwner(storeId, user);
        if (removed > 0) {
            change = Change{Change::Kind::RemoveOwner, storeId, user, user, nullptr, 0};
        }
        return removed;
    });
}

int SqliteRepositoryStore::count(const QString& storeId) {
    return memory_->count(storeId);
}

} // namespace tavmesh::server
