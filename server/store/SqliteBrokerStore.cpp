/*
 * Keeps broker topics, subscriptions and events in memory and mirrors changes to SQLite. Opening
 * gets a database, replays its rows into the memory store with load(), and only then starts the
 * writer thread. A mutating method changes memory inside writer_.change() and, if something really
 * changed, leaves behind a closure holding the matching SQL for that thread to run later. Read
 * methods go straight to memory_ and never touch the file. The closures refer to the database but
 * carry copies of their values, since they outlive the call that made them.
 */
#include "server/store/SqliteBrokerStore.h"

#include "server/store/SqliteDatabase.h"
#include "server/store/SqliteStatement.h"

#include <QDateTime>
#include <QDir>

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionOpen = "+[SqliteBrokerStore inDataFolder]";
constexpr const char* kFunctionLoad = "-[SqliteBrokerStore load]";
constexpr const char* kFunctionWrite = "-[SqliteBrokerStore write]";
constexpr const char* kWriterThread = "broker writer";

// A topic's events and subscriptions go with it.
const QStringList kSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS broker_topics ("
                   "seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
                   "description TEXT NOT NULL, location TEXT NOT NULL, owner TEXT NOT NULL, "
                   "registration_date INTEGER NOT NULL, latest_date INTEGER NOT NULL, "
                   "read_all INTEGER NOT NULL, write_all INTEGER NOT NULL, anonymous INTEGER NOT NULL)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS broker_subscriptions ("
                   "seq INTEGER PRIMARY KEY, "
                   "topic_id TEXT NOT NULL REFERENCES broker_topics(id) ON DELETE CASCADE, "
                   "address TEXT NOT NULL, user TEXT NOT NULL, UNIQUE (topic_id, address))"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS broker_events ("
                   "seq INTEGER PRIMARY KEY, "
                   "topic_id TEXT NOT NULL REFERENCES broker_topics(id) ON DELETE CASCADE, "
                   "id TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT NULL, location TEXT NOT NULL, "
                   "publisher TEXT NOT NULL, data BLOB NOT NULL, duration INTEGER NOT NULL, "
                   "publication_date INTEGER NOT NULL, kept_until INTEGER NOT NULL, UNIQUE (topic_id, id))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS broker_events_kept ON broker_events (kept_until)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS broker_subscriptions_topic ON broker_subscriptions (topic_id)"),
};

// SQLite has no boolean column type, so the access flags are stored as 1 or 0. load() reads them
// back by testing for anything other than 0.
qint64 flag(bool value) {
    return value ? 1 : 0;
}

// The placeholders are filled by position, so the column order here must match the order of the
// values in registerTopic(). seq is left out: as an INTEGER PRIMARY KEY it is assigned by SQLite,
// and load() sorts by it to restore topics in the order they were inserted.
constexpr const char* kInsertTopic =
    "INSERT INTO broker_topics (id, name, description, location, owner, registration_date, latest_date, "
    "read_all, write_all, anonymous) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// One row is enough: the schema's ON DELETE CASCADE removes the topic's subscriptions and events,
// which works because the database is set up with foreign_keys = ON.
constexpr const char* kDeleteTopic = "DELETE FROM broker_topics WHERE id = ?";
// OR IGNORE makes a pair of topic and address that is already stored count as success and leaves
// its row as it was. It does not cover the foreign key: a row for a topic absent from the file
// still fails.
constexpr const char* kInsertSubscription =
    "INSERT OR IGNORE INTO broker_subscriptions (topic_id, address, user) VALUES (?, ?, ?)";
constexpr const char* kDeleteSubscription = "DELETE FROM broker_subscriptions WHERE topic_id = ? AND address = ?";
constexpr const char* kInsertEvent =
    "INSERT INTO broker_events (topic_id, id, name, description, location, publisher, data, duration, "
    "publication_date, kept_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteEvent = "DELETE FROM broker_events WHERE topic_id = ? AND id = ?";
constexpr const char* kLatestDate = "UPDATE broker_topics SET latest_date = ? WHERE id = ?";
// The bound is inclusive: with a sweep moment of 5000, rows with kept_until 4999 and 5000 go and
// 5001 stays.
constexpr const char* kSweep = "DELETE FROM broker_events WHERE kept_until <= ?";

} // namespace

std::shared_ptr<SqliteBrokerStore> SqliteBrokerStore::open(const QString& path, Clock clock, Limits limits,
                                                           QString* error, bool* refused) {
    std::unique_ptr<SqliteDatabase> database = SqliteDatabase::openOrMoveAside(path, kSchema, error, refused);
    if (!database) {
        return nullptr;
    }
    // An empty clock falls back to system time in milliseconds since the epoch. This has to happen
    // before construction, because load() calls the clock without testing it.
    if (!clock) {
        clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    // The constructor is private, so std::make_shared cannot reach it and the object is made with
    // new.
    std::shared_ptr<SqliteBrokerStore> store(new SqliteBrokerStore(std::move(database), std::move(clock), limits));
    // Loading comes before the writer starts, so the rows are read before any queued change can
    // alter them. Deletes that load() queues wait for the thread started on the next line.
    store->load();
    store->writer_.start();
    return store;
}

std::shared_ptr<BrokerStore> SqliteBrokerStore::inDataFolder(const QString& dataDir, Limits limits,
                                                             QString* refusal) {
    QString error;
    bool refused = false;
    if (auto store =
            open(QDir(dataDir).filePath(QString::fromLatin1(kFileName)), {}, limits, &error, &refused)) {
        return store;
    }
    // The two failures end differently. A refused file gives null, so the caller gets no store at
    // all; any other failure falls through to a memory-only store, which is not null.
    if (refused) {
        if (refusal) {
            *refusal = error;
        }
        return nullptr;
    }
    TavLogger::getLogFor(QStringLiteral("SqliteBrokerStore"))
        ->errorMessage(QStringLiteral("The broker keeps nothing across a restart: %1").arg(error), kFunctionOpen);
    return std::make_shared<MemoryBrokerStore>(Clock(), limits);
}

// Members are initialised in the order the header declares them: clock_ copies the clock before
// memory_ takes it by move, and database_ exists before writer_ is given a reference to it.
// Reordering the declarations would break this.
SqliteBrokerStore::SqliteBrokerStore(std::unique_ptr<SqliteDatabase> database, Clock clock, Limits limits)
    : LoggableObject(QStringLiteral("SqliteBrokerStore")), database_(std::move(database)), clock_(clock),
      memory_(std::make_unique<MemoryBrokerStore>(std::move(clock), limits)),
      writer_(*database_, kWriterThread, log(), kFunctionWrite) {}

// The writer writes what is queued as it goes.
SqliteBrokerStore::~SqliteBrokerStore() = default;

void SqliteBrokerStore::load() {
    auto lock = database_->lock();
    SqliteDatabase& db = *database_;
    const qint64 now = clock_();
    // The sweep runs before the selects so that expired rows are not read at all. A failure only
    // warns, and loading goes on with those rows still present.
    if (!db.run(kSweep, now)) {
        log()->warnMessage(QStringLiteral("Events no longer kept stay in %1: %2").arg(db.path(), db.lastError()),
                           kFunctionLoad);
    }
    bool readable = true;
    QStringList droppedTopics;
    int topics = 0;
    // Topics are restored first because subscriptions and events refer to them by id.
    SqliteStatement* select =
        db.statement("SELECT id, name, description, location, owner, registration_date, latest_date, read_all, "
                     "write_all, anonymous FROM broker_topics ORDER BY seq");
    while (select && select->step() == SqliteStatement::Step::Row) {
        BrokerTopicEntry topic;
        topic.id = select->textAt(0);
        topic.name = select->textAt(1);
        topic.description = select->textAt(2);
        topic.location = select->textAt(3);
        topic.owner = select->textAt(4);
        topic.registrationDate = select->int64At(5);
        topic.readAccessForAll = select->int64At(7) != 0;
        topic.writeAccessForAll = select->int64At(8) != 0;
        topic.anonymousPublication = select->int64At(9) != 0;
        // Column 6, latest_date, is passed separately because it is not set on the entry itself.
        if (memory_->restoreTopic(topic, select->int64At(6))) {
            ++topics;
        } else {
            droppedTopics << topic.id;
        }
    }
    // The same pointer serves all three queries, so a statement that did not prepare is remembered
    // here before the next one overwrites it.
    readable = readable && select;
    QList<std::pair<QString, QString>> droppedSubscriptions;
    int subscriptions = 0;
    select = db.statement("SELECT topic_id, address, user FROM broker_subscriptions ORDER BY seq");
    while (select && select->step() == SqliteStatement::Step::Row) {
        const QString topicId = select->textAt(0);
        const QString address = select->textAt(1);
        // The call needs somewhere to put this value; loading has no use for it.
        qint64 upToDate = 0;
        if (memory_->subscribe(topicId, address, select->textAt(2), &upToDate) == Outcome::Done) {
            ++subscriptions;
        } else {
            droppedSubscriptions.append({topicId, address});
        }
    }
    readable = readable && select;
    QList<std::pair<QString, QString>> droppedEvents;
    int events = 0;
    // Events are replayed by publication date, with seq settling ties: two events dated 1000 come
    // back in the order they were inserted.
    select = db.statement("SELECT topic_id, id, name, description, location, publisher, data, duration, "
                          "publication_date, kept_until FROM broker_events ORDER BY publication_date, seq");
    while (select && select->step() == SqliteStatement::Step::Row) {
        BrokerEventEntry event;
        event.topicId = select->textAt(0);
        event.id = select->textAt(1);
        event.name = select->textAt(2);
        event.description = select->textAt(3);
        event.location = select->textAt(4);
        event.publisher = select->textAt(5);
        event.data = select->blobAt(6);
        // Narrowing loses nothing for rows written by publish(), which widens a 32-bit duration to
        // store it.
        event.duration = qint32(select->int64At(7));
        event.publicationDate = select->int64At(8);
        event.keptUntil = select->int64At(9);
        if (memory_->restoreEvent(event)) {
            ++events;
        } else {
            droppedEvents.append({event.topicId, event.id});
        }
    }
    if (!readable || !select) {
        log()->errorMessage(QStringLiteral("%1 could not be read: %2").arg(db.path(), db.lastError()), kFunctionLoad);
    }
    log()->infoMessage(QStringLiteral("%1 topics, %2 subscriptions and %3 events loaded from %4")
                           .arg(topics)
                           .arg(subscriptions)
                           .arg(events)
                           .arg(db.path()),
                       kFunctionLoad);
    lock.unlock();
    // What the memory did not take (over a limit) is dropped from the file too, so that the two agree.
    const qsizetype dropped = droppedTopics.size() + droppedSubscriptions.size() + droppedEvents.size();
    if (dropped > 0) {
        log()->warnMessage(QStringLiteral("%1 records of %2 were over a limit and are dropped").arg(dropped).arg(db.path()),
                           kFunctionLoad);
        writer_.change([&](SqliteWriter::Write& write) {
            // The lists are copied because this runs on the writer thread after load() has
            // returned. Topics go first, and their cascade may already have removed some of the
            // rows named below; a DELETE that matches nothing still succeeds.
            write = [&db, droppedTopics, droppedSubscriptions, droppedEvents] {
                for (const QString& id : droppedTopics) {
                    if (!db.run(kDeleteTopic, id)) {
                        return false;
                    }
                }
                for (const auto& [topicId, address] : droppedSubscriptions) {
                    if (!db.run(kDeleteSubscription, topicId, address)) {
                        return false;
                    }
                }
                for (const auto& [topicId, id] : droppedEvents) {
                    if (!db.run(kDeleteEvent, topicId, id)) {
                        return false;
                    }
                }
                return true;
            };
            return true;
        });
    }
    // The file was swept at now, so the next sweep is due one interval later. Nothing is assigned
    // to the write, as only nextSweep_ changes, and that field belongs to the writer's queue lock.
    writer_.change([&](SqliteWriter::Write&) {
        nextSweep_ = now + kSweepIntervalMs;
        return true;
    });
}

std::optional<BrokerTopicEntry> SqliteBrokerStore::registerTopic(const BrokerTopicEntry& entry, Outcome* outcome) {
    return writer_.change([&](SqliteWriter::Write& write) {
        // Changes are made under the writer's lock only: the count grows when this one is new.
        const qsizetype before = memory_->topics().size();
        std::optional<BrokerTopicEntry> stored = memory_->registerTopic(entry, outcome);
        // Registering a known topic again leaves the count alone, say 3 before and 3 after, and
        // queues nothing; a plain INSERT would then fail on the unique id. Going from 3 to 4
        // queues the row.
        if (stored && memory_->topics().size() > before) {
            write = [&db = *database_, t = *stored] {
                // registrationDate is bound twice on purpose: a new topic has no events yet, so
                // its latest_date starts at its registration.
                return db.run(kInsertTopic, t.id, t.name, t.description, t.location, t.owner, t.registrationDate,
                              t.registrationDate, flag(t.readAccessForAll), flag(t.writeAccessForAll),
                              flag(t.anonymousPublication));
            };
        }
        return stored;
    });
}

std::optional<BrokerTopicEntry> SqliteBrokerStore::topic(const QString& id) const {
    return memory_->topic(id);
}

BrokerTopicList SqliteBrokerStore::topics() const {
    return memory_->topics();
}

bool SqliteBrokerStore::unregisterTopic(const QString& id) {
    return writer_.change([&](SqliteWriter::Write& write) {
        if (!memory_->unregisterTopic(id)) {
            return false;
        }
        write = [&db = *database_, id] { return db.run(kDeleteTopic, id); };
        return true;
    });
}

BrokerStore::Outcome SqliteBrokerStore::subscribe(const QString& topicId, const QString& address,
                                                  const QString& user, qint64* upToDate) {
    return writer_.change([&](SqliteWriter::Write& write) {
        const qsizetype before = memory_->subscriberCount(topicId);
        const Outcome outcome = memory_->subscribe(topicId, address, user, upToDate);
        // Done alone does not prove a new subscription, so the growth of the topic's subscriber
        // count decides whether a row is queued.
        if (outcome == Outcome::Done && memory_->subscriberCount(topicId) > before) {
            write = [&db = *database_, topicId, address, user] {
                return db.run(kInsertSubscription, topicId, address, user);
            };
        }
        return outcome;
    });
}

BrokerStore::Outcome SqliteBrokerStore::unsubscribe(const QString& topicId, const QString& address, bool* removed) {
    return writer_.change([&](SqliteWriter::Write& write) {
        const Outcome outcome = memory_->unsubscribe(topicId, address, removed);
        // removed is read here as well as filled in, so callers must pass a real pointer. Done
        // with nothing removed queues no delete.
        if (outcome == Outcome::Done && *removed) {
            write = [&db = *database_, topicId, address] { return db.run(kDeleteSubscription, topicId, address); };
        }
        return outcome;
    });
}

qsizetype SqliteBrokerStore::subscriberCount(const QString& topicId) const {
    return memory_->subscriberCount(topicId);
}

QHash<QString, qsizetype> SqliteBrokerStore::subscriberCounts(const QString& topicId) const {
    return memory_->subscriberCounts(topicId);
}

BrokerStore::Outcome SqliteBrokerStore::publish(BrokerEventEntry* event, QStringList* subscribers,
                                                QStringList* subscriberUsers) {
    return writer_.change([&](SqliteWriter::Write& write) {
        const Outcome outcome = memory_->publish(event, subscribers, subscriberUsers);
        if (outcome != Outcome::Done) {
            return outcome;
        }
        // The sweep's moment is taken here, with the change: the writer reads no clock.
        const qint64 now = clock_();
        // With a load at 1000000 the first sweep is due at 1060000: a publish at 1059999 skips it,
        // one at 1060000 runs it and moves the next to 1120000. Sweeps ride on successful
        // publishes, so an idle broker leaves expired rows in the file until the next publish or
        // load.
        const bool sweep = now >= nextSweep_;
        if (sweep) {
            // The time moves on when the sweep is queued, not when it succeeds, so a failed sweep
            // is tried again only after another interval.
            nextSweep_ = now + kSweepIntervalMs;
        }
        // The event is copied after memory_->publish() has had it, so the row holds whatever that
        // call filled in. The steps stop at the first failure: without the event's row, neither
        // the topic's latest_date nor the sweep is attempted.
        write = [&db = *database_, e = *event, now, sweep] {
            return db.run(kInsertEvent, e.topicId, e.id, e.name, e.description, e.location, e.publisher, e.data,
                          qint64(e.duration), e.publicationDate, e.keptUntil) &&
                   db.run(kLatestDate, e.publicationDate, e.topicId) && (!sweep || db.run(kSweep, now));
        };
        return outcome;
    });
}

std::optional<BrokerEventEntry> SqliteBrokerStore::event(const QString& topicId, const QString& eventId) const {
    return memory_->event(topicId, eventId);
}

BrokerStore::Outcome SqliteBrokerStore::removeEvent(const QString& topicId, const QString& eventId,
                                                    BrokerEventEntry* removed) {
    return writer_.change([&](SqliteWriter::Write& write) {
        const Outcome outcome = memory_->removeEvent(topicId, eventId, removed);
        if (outcome == Outcome::Done) {
            // Only the event's row goes; the latest_date that publish() stored for the topic is
            // not turned back.
            write = [&db = *database_, topicId, eventId] { return db.run(kDeleteEvent, topicId, eventId); };
        }
        return outcome;
    });
}

// The answer comes from memory, so it can include an event whose row is still queued or could not
// be written. The sweeps here clean the file only and have no effect on what this returns.
BrokerEventSnapshot SqliteBrokerStore::events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                                              const QString& onlyTopicId) const {
    return memory_->events(readable, onlyTopicId);
}

} // namespace tavmesh::server
