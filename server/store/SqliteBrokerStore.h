#pragma once

#include "core/LoggableObject.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/store/SqliteWriter.h"

#include <memory>

namespace tavmesh::server {

class SqliteDatabase;

// The broker's state kept across a restart: a MemoryBrokerStore answers every operation, and each
// change is written to one SQLite file on a thread of its own (a SqliteWriter, "broker writer"), so
// that no request waits for the disk. A change is queued together with the memory's change, under
// the writer's queue lock, so the file takes them in the memory's order; reads take neither. The
// file is loaded at the start, events no longer kept left out. A change the file refuses (a full
// disk) stays in memory and is logged once: the broker keeps working, and that change is lost at
// the next restart. What is queued when the store goes is written first.
class SqliteBrokerStore : public BrokerStore, public LoggableObject {
public:
    using Clock = MemoryBrokerStore::Clock;
    using Limits = MemoryBrokerStore::Limits;

    // The file's name in the server's data folder.
    static constexpr const char* kFileName = "broker.sqlite";
    // How often, at most, the events no longer kept are dropped from the file.
    static constexpr qint64 kSweepIntervalMs = 60 * 1000;

    // The store of the file at path (made when missing; an unreadable one of the server's own is
    // moved aside, logged, and the store starts with what still reads of it); null when no file can
    // be made there, error telling why, and *refused set when what stands there is not the server's
    // own (a link, another user's file), which is left as it is.
    static std::shared_ptr<SqliteBrokerStore> open(const QString& path, Clock clock = {}, Limits limits = {},
                                                   QString* error = nullptr, bool* refused = nullptr);
    // The store of the server's data folder; when no file can be made there, the error is logged
    // and the broker runs in memory only. Null when the file there is refused (open), *refusal
    // saying why.
    static std::shared_ptr<BrokerStore> inDataFolder(const QString& dataDir, Limits limits = {},
                                                     QString* refusal = nullptr);
    ~SqliteBrokerStore() override;

    std::optional<BrokerTopicEntry> registerTopic(const BrokerTopicEntry& entry,
                                                  Outcome* outcome = nullptr) override;
    std::optional<BrokerTopicEntry> topic(const QString& id) const override;
    BrokerTopicList topics() const override;
    bool unregisterTopic(const QString& id) override;
    Outcome subscribe(const QString& topicId, const QString& address, const QString& user,
                      qint64* upToDate) override;
    Outcome unsubscribe(const QString& topicId, const QString& address, bool* removed) override;
    qsizetype subscriberCount(const QString& topicId) const override;
    QHash<QString, qsizetype> subscriberCounts(const QString& topicId) const override;
    Outcome publish(BrokerEventEntry* event, QStringList* subscribers, QStringList* subscriberUsers = nullptr) override;
    std::optional<BrokerEventEntry> event(const QString& topicId, const QString& eventId) const override;
    Outcome removeEvent(const QString& topicId, const QString& eventId, BrokerEventEntry* removed) override;
    BrokerEventSnapshot events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                               const QString& onlyTopicId = QString()) const override;

    const MemoryBrokerStore& memory() const { return *memory_; }

private:
    SqliteBrokerStore(std::unique_ptr<SqliteDatabase> database, Clock clock, Limits limits);

    // Fills the memory from the file, before the writer runs; what the memory does not take is
    // queued to be dropped from the file.
    void load();

    const std::unique_ptr<SqliteDatabase> database_;
    const Clock clock_;
    const std::unique_ptr<MemoryBrokerStore> memory_;
    qint64 nextSweep_ = 0; // under the writer's queue lock
    // Last: it writes with the members above.
    SqliteWriter writer_;
};

} // namespace tavmesh::server
