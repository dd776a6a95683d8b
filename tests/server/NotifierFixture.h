#pragma once

#include "broker/BrokerSenderAddress.h"
#include "broker/EventNotificationListener.h"
#include "broker/NotifierManager.h"
#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "core/NetworkMessageXml.h"
#include "platform/notify/LocalNotificationCenter.h"
#include "server/broker/BrokerService.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/OperationServlet.h"
#include "tests/communication/FakePlugin.h"
#include "tests/server/BrokerServerFixture.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/ReceiverStartups.h"

#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tavmesh::test {

inline const QString kBrokerSender =
    QStringLiteral("tavurl://Server:broker@example.org/tavBroker/notification/push");
inline const QString kAlicePushAddress =
    QStringLiteral("tavurl://dev-1:alice@example.org/tavBrokerSubscriber/notification/push_Sondrel");

// The notifier's listener: records the statuses and the events it is offered and takes.
struct RecordingEventListener : EventNotificationListener {
    mutable std::mutex mutex;
    QList<int> statuses;
    QStringList events; // the names of the events taken
    QStringList publishers;
    bool accept = true;
    std::optional<QString> notification;
    std::function<void()> onEvent;

    void topic(const std::shared_ptr<TavTopic>&, const std::shared_ptr<TavTopicEvent>& event) override {
        {
            std::lock_guard lock(mutex);
            events << event->name();
        }
        if (onEvent) {
            onEvent();
        }
    }
    bool acceptEventFrom(const QString& publisher) override {
        std::lock_guard lock(mutex);
        publishers << publisher;
        return accept;
    }
    void broker(const QString&, int status) override {
        std::lock_guard lock(mutex);
        statuses << status;
    }
    std::optional<QString> sendLocalNotificationForTopic(const std::shared_ptr<TavTopic>&,
                                                         const std::shared_ptr<TavTopicEvent>&) override {
        std::lock_guard lock(mutex);
        return notification;
    }
    QStringList taken() const {
        std::lock_guard lock(mutex);
        return events;
    }
    QList<int> seen() const {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

struct RecordingPresenter : platform::LocalNotificationPresenter {
    std::mutex mutex;
    QStringList shown; // body "|" action
    bool present(const platform::LocalNotification& n) override {
        std::lock_guard lock(mutex);
        shown << n.alertBody + QLatin1Char('|') + n.alertAction;
        return true;
    }
};

// A push queue that keeps what the broker hands the proxy, for the test to deliver or lose.
class KeptPushes : public server::PushQueue {
public:
    bool queueMessage(const QString&, std::shared_ptr<NetworkMessage> message) override {
        std::lock_guard lock(mutex_);
        messages_.append(std::move(message));
        return true;
    }
    QList<std::shared_ptr<NetworkMessage>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    std::mutex mutex_;
    QList<std::shared_ptr<NetworkMessage>> messages_;
};

// The broker's store on a clock the test owns, one millisecond further at every reading; its event
// queries can be held back.
class HeldStore : public server::MemoryBrokerStore {
public:
    HeldStore() : MemoryBrokerStore([this] { return ++now_; }) {}

    server::BrokerEventSnapshot events(const std::function<bool(const server::BrokerTopicEntry&)>& readable,
                                       const QString& onlyTopicId) const override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
        --waiting_;
        lock.unlock();
        return MemoryBrokerStore::events(readable, onlyTopicId);
    }
    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    bool waitForHeldQuery() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(15), [this] { return waiting_ > 0; });
    }

private:
    std::atomic<qint64> now_{1'700'000'000'000};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waiting_ = 0;
    bool held_ = false;
};

// tavmesh-server's broker in-process, the middleware against it as "alice@example.org" on "dev-1",
// the broker manager "Sondrel" with a real notifier whose receiver runs on a fake proxy transport.
// The broker's pushes are kept: the test delivers them through that transport, or loses them.
class NotifierTest : public BrokerServerFixture {
protected:
    void SetUp() override {
        BrokerClientFixture::SetUp();
        ASSERT_TRUE(BrokerSenderAddress::setValue(kBrokerSender));
        BrokerManager::setNotifierFactory(
            [this](const std::shared_ptr<BrokerManager>& m, const QString& name, const QString& proxy) {
                return NotifierManager::create(m, name, proxy, startup);
            });
        platform::LocalNotificationCenter::setPresenter(presenter);
        service = std::make_shared<server::BrokerService>(store, pushes, kBrokerSender);
        startServer(
            [this](server::OperationServlet& servlet) { server::BrokerService::install(service, servlet); });
        manager = BrokerManager::instanceOf("Sondrel");
        ASSERT_TRUE(manager);
        notifier = std::dynamic_pointer_cast<NotifierManager>(manager->notifierManager());
        ASSERT_TRUE(notifier);
    }
    void TearDown() override {
        platform::LocalNotificationCenter::setPresenter(nullptr);
        BrokerSenderAddress::setValue(QString());
        BrokerServerFixture::TearDown();
    }

    // Started, with its receiver up.
    void startRunning() {
        ASSERT_TRUE(manager->startNotification(listener));
        ASSERT_EQ(startup->runPending(), 1);
        ASSERT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusRunning);
    }
    std::shared_ptr<TavTopic> subscribedTopic(const QString& name) {
        auto topic = manager->createTavTopicWithName(name, QStringLiteral("d"));
        EXPECT_EQ(topic->registerTopic(), 0);
        EXPECT_EQ(topic->subscribe(), 0);
        return topic;
    }
    std::shared_ptr<TavTopicEvent> publish(const std::shared_ptr<TavTopic>& topic, const QString& name) {
        auto event = manager->createTavEventWithName(name, QStringLiteral("d"), QByteArray("x"));
        EXPECT_EQ(topic->publishEvent(event), 0);
        EXPECT_TRUE(service->waitForPushes(std::chrono::seconds(10))) << "its pushes handed over";
        return event;
    }
    // The proxy transport of the receiver's latest start.
    std::shared_ptr<FakePlugin> transport() {
        const auto made = transports.made(CommunicationMode::kProxy);
        return made.isEmpty() ? nullptr : made.last();
    }
    // Each push as it travels: encoded, read back, handed to the receiver's transport.
    int deliverPushes() {
        const auto messages = pushes->take();
        for (const auto& message : messages) {
            transport()->deliver(NetworkMessageXml::create(message->encode()));
        }
        return int(messages.size());
    }
    // The pushed event's text, as the receiver hands it to its listener.
    static QByteArray pushData(const std::shared_ptr<NetworkMessage>& message) {
        return message->getPayloadRawWithIndex(0).value_or(QByteArray());
    }

    std::shared_ptr<FakeNaming> naming = std::make_shared<FakeNaming>();
    NamingInstall namingInstall{naming};
    FakeTransports transports{false};
    std::shared_ptr<ManualStartup> startup = std::make_shared<ManualStartup>();
    std::shared_ptr<RecordingEventListener> listener = std::make_shared<RecordingEventListener>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::shared_ptr<HeldStore> store = std::make_shared<HeldStore>();
    std::shared_ptr<KeptPushes> pushes = std::make_shared<KeptPushes>();
    std::shared_ptr<server::BrokerService> service;
    std::shared_ptr<BrokerManager> manager;
    std::shared_ptr<NotifierManager> notifier;
};

} // namespace tavmesh::test
