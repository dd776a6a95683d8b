/*
 * Stands in for the broker notifier: it logs calls as short texts, tracks subscribed topic ids and
 * passes a status set by the test to its manager. While installed, the factory makes one fake per
 * manager and keeps the newest in a static slot for last(). The slot has a mutex of its own, apart
 * from the one guarding each fake's lists. A test pairs install() with uninstall(), since the
 * factory and the slot outlive any single test.
 */
#pragma once

#include "broker/BrokerManager.h"
#include "broker/BrokerNotifier.h"
#include "broker/TavTopic.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh::test {

// A notifier that records what it is asked and whose status a test sets (mirrored into its
// manager). It keeps subscribed topic ids, not the topics, so it holds no manager alive.
class FakeBrokerNotifier : public BrokerNotifier {
public:
    explicit FakeBrokerNotifier(std::weak_ptr<BrokerManager> manager) : manager_(std::move(manager)) {}

    // Installs a factory making fakes for every new manager; the latest made is `last()`.
    static void install() {
        BrokerManager::setNotifierFactory(
            [](const std::shared_ptr<BrokerManager>& manager, const QString&, const QString&) {
                auto notifier = std::make_shared<FakeBrokerNotifier>(manager);
                std::lock_guard lock(lastMutex());
                // The slot shares ownership, so the newest fake can still be inspected after its
                // manager has gone, until another is made or uninstall() runs.
                lastSlot() = notifier;
                return notifier;
            });
    }
    static void uninstall() {
        // The factory goes first: in the other order, a manager made in between could fill the
        // slot again.
        BrokerManager::setNotifierFactory({});
        std::lock_guard lock(lastMutex());
        lastSlot().reset();
    }
    static std::shared_ptr<FakeBrokerNotifier> last() {
        std::lock_guard lock(lastMutex());
        return lastSlot();
    }

    void setStatus(int status) {
        // The manager is held only for the length of the call; once it has gone, setting a status
        // does nothing.
        if (auto manager = manager_.lock()) {
            manager->setBrokerStatus(status);
        }
    }

    bool startWithCallback(const std::shared_ptr<EventNotificationListener>&) override {
        return record("start");
    }
    bool pause() override { return record("pause"); }
    bool resume() override { return record("resume"); }
    void terminate() override {
        record("terminate");
        // record() has released the mutex by now, so the callback may call calls() without
        // deadlock and finds "terminate" already in it.
        if (onTerminate) {
            onTerminate();
        }
    }
    void subscribeForNotification(const std::shared_ptr<TavTopic>& topic) override {
        std::lock_guard lock(mutex_);
        calls_ << QStringLiteral("subscribe ") + topic->registredID();
        // Each call is logged but an id is kept once: subscribing "t1" twice and unsubscribing
        // once logs three calls and leaves isSubscribe("t1") false.
        if (!subscribed_.contains(topic->registredID())) {
            subscribed_ << topic->registredID();
        }
    }
    void unSubscribeFormNotification(const std::shared_ptr<TavTopic>& topic) override {
        std::lock_guard lock(mutex_);
        calls_ << QStringLiteral("unsubscribe ") + topic->registredID();
        subscribed_.removeAll(topic->registredID());
    }
    bool isSubscribe(const QString& topicID) const override {
        std::lock_guard lock(mutex_);
        return subscribed_.contains(topicID);
    }

    // Runs inside terminate().
    std::function<void()> onTerminate;

    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Function-local statics let the header hold the shared slot without a separate definition,
    // and are initialised safely on first use from any thread.
    static std::mutex& lastMutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<FakeBrokerNotifier>& lastSlot() {
        static std::shared_ptr<FakeBrokerNotifier> last;
        return last;
    }
    // Answers true always, so start, pause and resume report success.
    bool record(const char* call) {
        std::lock_guard lock(mutex_);
        calls_ << QString::fromLatin1(call);
        return true;
    }

    std::weak_ptr<BrokerManager> manager_;
    mutable std::mutex mutex_;
    QStringList calls_;
    QStringList subscribed_;
};

} // namespace tavmesh::test
