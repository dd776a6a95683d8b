#include "broker/BrokerManager.h"

#include "broker/BrokerAccess.h"
#include "broker/BrokerNotifier.h"
#include "broker/BrokerUtils.h"
#include "broker/NotifierManager.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "core/FacadeService.h"
#include "core/NetworkMessageXml.h"
#include "core/SessionRefusal.h"
#include "core/Tavmesh.h"
#include "platform/runloop/Timer.h"

#include <mutex>
#include <optional>

namespace tavmesh {

namespace {

constexpr auto kClassName = "BrokerManager";
constexpr auto kInitFunction = "-[BrokerManager(ProtectedBrokerManager) initWithName:]";
constexpr auto kNoProxy = "Enable to access to proxy and receive event notification";
constexpr auto kBadFolderName = "Cannot keep broker files for %1 \"%2\": not a plain folder name";

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<BrokerNotifier> makeNotifierManager(const std::shared_ptr<BrokerManager>& manager,
                                                    const QString& brokerName, const QString& proxy) {
    return NotifierManager::create(manager, brokerName, proxy);
}

BrokerManager::NotifierFactory& factorySlot() {
    static BrokerManager::NotifierFactory factory = &makeNotifierManager;
    return factory;
}

// The login and the broker name each name one folder: no separator, not "." or "..".
bool isPlainFolderName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// The instance table: made on the first `instanceOf`, dropped by `terminateInstance`.
struct BrokerTable {
    std::recursive_mutex lock;
    std::optional<QHash<QString, std::shared_ptr<BrokerManager>>> managers;

    static BrokerTable& shared() {
        static BrokerTable t;
        return t;
    }
};

} // namespace

BrokerManager::BrokerManager(const QString& brokerName)
    : ServletConnection(QString(), QLatin1String(kClassName)), _brokerName(brokerName) {}

BrokerManager::~BrokerManager() = default;

std::shared_ptr<BrokerManager> BrokerManager::create(const QString& brokerName) {
    const auto facade = Tavmesh::instance();
    auto manager = std::make_shared<BrokerManager>(brokerName);
    const QString brokerURL = facade->broker();
    if (brokerURL.isEmpty()) {
        return nullptr;
    }
    manager->setServletURL(brokerURL);
    const QString login = facade->login();
    for (const auto& [what, name] : {std::pair{"login", login}, std::pair{"broker name", brokerName}}) {
        if (!isPlainFolderName(name)) {
            manager->log()->errorMessage(QString::fromLatin1(kBadFolderName).arg(QLatin1String(what), name),
                                         kInitFunction);
            return nullptr;
        }
    }
    {
        std::lock_guard lock(manager->pathsMutex_);
        manager->userDir_ = QLatin1String(kBrokerDir) + login + QLatin1Char('/');
        manager->instanceBrokerDir_ = manager->userDir_ + brokerName + QLatin1Char('/');
        manager->latesTopicFilePath_ = manager->instanceBrokerDir_ + QLatin1String(kTimesFileName);
    }
    manager->loadLatestTimes();
    // The writer of the times behind is made here, on the thread that makes managers, rather than
    // on a delivery thread at the first push.
    timesWriter();

    const QString proxy = facade->proxy();
    if (proxy.isEmpty()) {
        manager->log()->warnMessage(QString::fromLatin1(kNoProxy), kInitFunction);
        return manager;
    }
    NotifierFactory factory;
    {
        std::lock_guard lock(factoryMutex());
        factory = factorySlot();
    }
    if (factory) {
        auto notifier = factory(manager, brokerName, proxy);
        std::lock_guard lock(manager->notifierMutex_);
        manager->_notifierManager = std::move(notifier);
    }
    return manager;
}

BrokerManager::NotifierFactory BrokerManager::setNotifierFactory(NotifierFactory factory) {
    if (!factory) {
        factory = &makeNotifierManager;
    }
    std::lock_guard lock(factoryMutex());
    std::swap(factorySlot(), factory);
    return factory;
}

std::shared_ptr<BrokerManager> BrokerManager::instanceOf(const QString& brokerName) {
    BrokerTable& t = BrokerTable::shared();
    std::lock_guard lock(t.lock);
    // Nothing is made anew behind a stop.
    if (!Tavmesh::isStarted() || Tavmesh::isStopping()) {
        return nullptr;
    }
    if (!t.managers) {
        t.managers.emplace();
    }
    if (auto found = t.managers->value(brokerName)) {
        return found;
    }
    auto manager = create(brokerName);
    if (manager) {
        t.managers->insert(brokerName, manager);
    }
    return manager;
}

void BrokerManager::terminateInstance() {
    BrokerTable& t = BrokerTable::shared();
    std::lock_guard lock(t.lock);
    if (!t.managers) {
        return;
    }
    for (const auto& manager : std::as_const(*t.managers)) {
        manager->dropForTermination();
    }
    t.managers.reset();
}

std::shared_ptr<BrokerManager> BrokerManager::fromFacade(const QString& name) {
    return facadeService<BrokerManager>(&Tavmesh::brokerManagerWithName, name);
}

// The notifier is terminated and let go: it holds subscribed topics, which hold this manager.
void BrokerManager::dropForTermination() {
    // What a write behind has not written yet is written first; nothing is written afterwards.
    std::pair<QByteArray, quint64> pending;
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard lock(timesMutex_);
        pending = timesTextLocked();
        _topicLastPulledTime.clear();
        terminated_ = true;
        writeScheduled_ = false;
        timer = std::move(writeTimer_);
    }
    if (timer) {
        timer->invalidate();
    }
    writeTimes(pending.first, pending.second);
    {
        std::lock_guard lock(fileMutex_);
        fileClosed_ = true;
    }
    std::shared_ptr<BrokerNotifier> notifier;
    {
        std::lock_guard lock(notifierMutex_);
        std::swap(notifier, _notifierManager);
    }
    if (notifier) {
        notifier->terminate();
    }
}

std::shared_ptr<BrokerNotifier> BrokerManager::notifierManager() const {
    std::lock_guard lock(notifierMutex_);
    return _notifierManager;
}

bool BrokerManager::startNotification(const std::shared_ptr<EventNotificationListener>& listener) {
    const auto notifier = notifierManager();
    return notifier && getBrokerStatus() == BrokerNotifier::kStatusStopped &&
           notifier->startWithCallback(listener);
}

bool BrokerManager::pauseNotification() {
    const auto notifier = notifierManager();
    return notifier && getBrokerStatus() == BrokerNotifier::kStatusRunning && notifier->pause();
}

bool BrokerManager::resumeNotification() {
    const auto notifier = notifierManager();
    return notifier && getBrokerStatus() == BrokerNotifier::kStatusPaused && notifier->resume();
}

bool BrokerManager::stopNotification() {
    const auto notifier = notifierManager();
    if (!notifier || getBrokerStatus() <= BrokerNotifier::kStatusStopped) {
        return false;
    }
    notifier->terminate();
    return true;
}

std::shared_ptr<TavTopic> BrokerManager::createTavTopicWithName(const QString& name,
                                                                const QString& description) {
    auto topic = TavTopic::create(name, description);
    topic->setBroker(shared_from_this());
    return topic;
}

std::shared_ptr<TavTopicEvent> BrokerManager::createTavEventWithName(const QString& name,
                                                                     const QString& description,
                                                                     const QByteArray& data) {
    auto event = TavTopicEvent::create(name, description, data);
    event->setBroker(shared_from_this());
    return event;
}

std::shared_ptr<TavTopicFilter> BrokerManager::createTavTopicFilter() const {
    return TavTopicFilter::create();
}

std::shared_ptr<TavEventFilter> BrokerManager::createTavEventFilter() const {
    return TavEventFilter::create();
}

template <class Record, class Reader>
QList<std::shared_ptr<Record>> BrokerManager::query(const char* operation, const char* filterKey,
                                                    const QString& filterText, Reader read) {
    QList<std::shared_ptr<Record>> records;
    const QString url = servletURL();
    QString sessionId = BrokerAccess::sessionIdFor(url);
    if (sessionId.isNull()) {
        return records;
    }
    const auto reply =
        SessionRefusal::sendRenewing(url, &sessionId, [&](const QString& id) -> std::shared_ptr<NetworkMessageXml> {
            auto request = std::make_shared<NetworkMessageXml>(QStringLiteral(""), QLatin1String(operation),
                                                               QLatin1String(kMsgTypeRequest), QStringLiteral(""));
            request->addPayload(id, QLatin1String(kSessionIdKey));
            request->addPayload(filterText, QLatin1String(filterKey));
            auto answer = std::make_shared<NetworkMessageXml>();
            return sendRequest(request, url, answer) ? answer : nullptr;
        });
    if (!reply) {
        return records;
    }
    const qsizetype count = reply->getParameterCount();
    BrokerUtils reader;
    const auto self = shared_from_this();
    for (qsizetype i = 1; i < count; ++i) {
        if (auto record = read(reader, reply->getPayloadWithIndex(i).value_or(QString()))) {
            record->setBroker(self);
            records.append(std::move(record));
        }
    }
    return records;
}

BrokerManager::TopicList BrokerManager::getTopicsForFilter(const TavTopicFilter& filter) {
    return query<TavTopic>(
        kGetTopics, kTopicFilterKey, BrokerUtils::createStringOfTavTopicFilter(filter),
        [](BrokerUtils& reader, const QString& text) { return reader.loadTavTopicFromXMLString(text); });
}

BrokerManager::EventList BrokerManager::getEventsForFilter(const TavEventFilter& filter) {
    return query<TavTopicEvent>(
        kGetEvents, kEventFilterKey, BrokerUtils::createStringOfTavEventFilter(filter),
        [](BrokerUtils& reader, const QString& text) { return reader.loadTavEventFromXMLString(text); });
}

QString BrokerManager::latesTopicFilePath() const {
    std::lock_guard lock(pathsMutex_);
    return latesTopicFilePath_;
}

void BrokerManager::setLatesTopicFilePath(const QString& path) {
    std::lock_guard lock(pathsMutex_);
    latesTopicFilePath_ = path;
}

QString BrokerManager::instanceBrokerDir() const {
    std::lock_guard lock(pathsMutex_);
    return instanceBrokerDir_;
}

void BrokerManager::setInstanceBrokerDir(const QString& dir) {
    std::lock_guard lock(pathsMutex_);
    instanceBrokerDir_ = dir;
}

QString BrokerManager::userDir() const {
    std::lock_guard lock(pathsMutex_);
    return userDir_;
}

} // namespace tavmesh
