#pragma once

#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "core/ServiceRegistry.h"
#include "core/ServletConnection.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

namespace platform {
class Thread;
class Timer;
} // namespace platform

class BrokerNotifier;
class EventNotificationListener;

// The client of the broker server for one broker name: the channel of every broker request, the
// factory of topics and events bound to it, the two queries, the last-pulled time of each topic
// (kept in the file "TavTopicLatestTopicTime", rewritten whole at each change; for the changes of
// pushes at most once a second, behind, and at the termination) and the owner of the name's
// notifier, whose status it mirrors. One manager exists per name from its first `instanceOf`
// until `terminateInstance`; a terminated manager keeps no time and writes no file.
class BrokerManager : public ServletConnection,
                      public BrokerManagerBase,
                      public std::enable_shared_from_this<BrokerManager> {
public:
    static constexpr const char* kTimesWriterName = "broker times";
    // The writes behind of one manager's times are this far apart at least: what a crash may lose
    // is the last of it, which the next catch-up asks for again.
    static constexpr std::chrono::milliseconds kTimesWriteInterval{1000};
    static constexpr const char* kGetTopics = "GetTopics";
    static constexpr const char* kGetEvents = "GetEvents";
    static constexpr const char* kSessionIdKey = "sessionID";
    static constexpr const char* kTopicFilterKey = "topicFilter";
    static constexpr const char* kEventFilterKey = "eventFilter";
    static constexpr const char* kTavmeshDir = "Tavmesh/";
    static constexpr const char* kBrokerDir = "Tavmesh/Broker/";
    static constexpr const char* kTimesFileName = "TavTopicLatestTopicTime";
    static constexpr const char* kReg = "reg";
    static constexpr const char* kUnreg = "unreg";

    using TopicList = QList<std::shared_ptr<TavTopic>>;
    using EventList = QList<std::shared_ptr<TavTopicEvent>>;
    // Last-pulled times, in milliseconds since 1970, by topic id.
    using TimeMap = QHash<QString, qint64>;
    // Makes the notifier of a new manager (broker name and proxy address given); the notifier keeps
    // the manager weakly. The default makes a NotifierManager; nothing made: the manager has no notifier.
    using NotifierFactory = std::function<std::shared_ptr<BrokerNotifier>(
        const std::shared_ptr<BrokerManager>& manager, const QString& brokerName, const QString& proxy)>;

    // The manager of that name, made on first request; nothing while the middleware is not started or
    // stops, or when the manager cannot be made (then a later call tries again).
    static std::shared_ptr<BrokerManager> instanceOf(const QString& brokerName);
    // Writes every manager's times still waiting to be written behind, drops them and terminates its
    // notifier, then forgets the managers, so that the next `instanceOf` makes new ones.
    static void terminateInstance();
    // The manager the facade hands out (the first one it obtained, whatever name a later call gives).
    static std::shared_ptr<BrokerManager> fromFacade(const QString& name);

    // Nothing without a broker address, or for a login or broker name that is not a plain folder name.
    static std::shared_ptr<BrokerManager> create(const QString& brokerName);
    // Returns the factory it replaced; an empty one puts the default back.
    static NotifierFactory setNotifierFactory(NotifierFactory factory);

    ~BrokerManager() override;

    QString brokerName() const { return _brokerName; }
    std::shared_ptr<BrokerNotifier> notifierManager() const;
    int getBrokerStatus() const { return _brokerStatus.load(); }
    void setBrokerStatus(int status) { _brokerStatus.store(status); }

    // Each forwards to the notifier only from the status it needs (stopped, running, paused, any
    // but stopped); NO otherwise, and NO without a notifier.
    bool startNotification(const std::shared_ptr<EventNotificationListener>& listener);
    bool pauseNotification();
    bool resumeNotification();
    bool stopNotification();

    std::shared_ptr<TavTopic> createTavTopicWithName(const QString& name, const QString& description);
    std::shared_ptr<TavTopicEvent> createTavEventWithName(const QString& name, const QString& description,
                                                          const QByteArray& data);
    std::shared_ptr<TavTopicFilter> createTavTopicFilter() const;
    std::shared_ptr<TavEventFilter> createTavEventFilter() const;

    // "GetTopics" and "GetEvents": the records of the reply, bound to this manager; an empty list
    // without a session id, when the request fails or when nothing matches.
    TopicList getTopicsForFilter(const TavTopicFilter& filter);
    EventList getEventsForFilter(const TavEventFilter& filter);

    // A copy of the last-pulled times, taken under their lock.
    TimeMap getTopicLastPulledTime() const;
    std::optional<qint64> topicLastPulledTime(const QString& topicID) const;
    // Moves the topic's time forward to the date (a later or equal time is kept, and then the file is
    // not written); nothing for a missing date.
    void setTopicLastPulledTimeFor(const TavTopic& topic, std::optional<qint64> date);
    // The same move, the file rewritten behind on the times writer's thread, at most once every
    // kTimesWriteInterval: for pushes, whose delivery must not wait on the disk, and which come
    // by the hundred a second. A termination writes what is still pending first.
    void advanceTopicLastPulledTimeFor(const TavTopic& topic, std::optional<qint64> date);
    void removeTopicLastPulledTimeFor(const TavTopic& topic);
    bool isTopicRegistred(const TavTopic& topic) const;
    void loadLatestTimes();
    void saveTopicsLastPulledTime();

    QString latesTopicFilePath() const;
    void setLatesTopicFilePath(const QString& path);
    QString instanceBrokerDir() const;
    void setInstanceBrokerDir(const QString& dir);
    QString userDir() const;

    explicit BrokerManager(const QString& brokerName);

private:
    // One query: the filter's text under its key, the records read from parameters 1 on.
    template <class Record, class Reader>
    QList<std::shared_ptr<Record>> query(const char* operation, const char* filterKey,
                                         const QString& filterText, Reader read);
    void dropForTermination();
    // Under timesMutex_: false when the date does not move the time forward.
    bool advanceLocked(const QString& key, qint64 date);
    // Under timesMutex_: the file rewritten now.
    void saveLocked();
    // Under timesMutex_: the file's text, with the change count it stands for.
    std::pair<QByteArray, quint64> timesTextLocked() const;
    // Writes the text unless a later one was written already, or the file is closed. The one place
    // the file is written.
    void writeTimes(const QByteArray& text, quint64 version);
    // On the times writer's thread, when the write behind falls due.
    void writeBehind();
    // Under timesMutex_: the write behind set for its date.
    void scheduleWriteLocked();
    // The thread the writes behind run on ("broker times").
    static platform::Thread& timesWriter();

    QString _brokerName;
    mutable std::mutex pathsMutex_;
    QString latesTopicFilePath_;
    QString userDir_;
    QString instanceBrokerDir_;
    // The times' lock: held across each change and its file rewrite.
    mutable std::recursive_mutex timesMutex_;
    TimeMap _topicLastPulledTime;
    bool terminated_ = false;
    // Changes so far; whether a write behind is set, and when the file's text was last taken to be
    // written; the timer of the writes behind, on the times writer's loop, made on first use.
    quint64 timesVersion_ = 0;
    bool writeScheduled_ = false;
    std::chrono::steady_clock::time_point lastWrite_{};
    std::shared_ptr<platform::Timer> writeTimer_;
    // The file's lock, a leaf taken after the times' lock or alone: the change count written last;
    // no write once the manager is terminated.
    std::mutex fileMutex_;
    quint64 writtenVersion_ = 0;
    bool fileClosed_ = false;
    mutable std::mutex notifierMutex_;
    std::shared_ptr<BrokerNotifier> _notifierManager;
    std::atomic<int> _brokerStatus{0};
};

inline const bool kBrokerManagerProvided =
    ServiceRegistry<BrokerHooks>::provide({&BrokerManager::instanceOf, &BrokerManager::terminateInstance});

} // namespace tavmesh
