// A subscriber of the broker in a process of its own, for the end-to-end broker tests: starts the
// middleware against tavmesh-server (broker and proxy), takes the broker sender address as its
// setting, and follows commands read line by line from stdin:
//   start             starts the notifier of the broker name "Sondrel"
//   subscribe <name>  registers the topic of that name and subscribes it: "subscribed <id>" or "failed <code>"
//   has <id>          whether the notifier holds a subscription of that id: "has yes" or "has no"
//   hold / release    holds the receiver's start-ups back, or lets them run: "held", "released"
//   exit              stops the middleware and ends
// and prints, as they come, "status <n>" at each status change of the notifier and
// "event <topic id> <event name>" for each event it delivers.
// Usage: tavmesh_broker_peer <proxy URL> <broker URL> <login> <password> <device> <sender address>
#include "broker/BrokerManager.h"
#include "broker/BrokerSenderAddress.h"
#include "broker/EventNotificationListener.h"
#include "broker/NotifierManager.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/Tavmesh.h"
#include "tests/e2e/PeerCommands.h"
#include "tests/support/ReceiverStartups.h"

#include <QCoreApplication>
#include <QStringList>

using namespace tavmesh;
using test::say;

namespace {

constexpr auto kBrokerName = "Sondrel";

struct PrintingListener : EventNotificationListener {
    void topic(const std::shared_ptr<TavTopic>& topic, const std::shared_ptr<TavTopicEvent>& event) override {
        say(QStringLiteral("event %1 %2").arg(topic->registredID(), event->name()));
    }
    bool acceptEventFrom(const QString&) override { return true; }
    void broker(const QString&, int status) override { say(QStringLiteral("status %1").arg(status)); }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        say(QStringLiteral("usage: tavmesh_broker_peer <proxy> <broker> <login> <password> <device> <sender>"));
        return 2;
    }
    if (!BrokerSenderAddress::setValue(args[6])) {
        say(QStringLiteral("bad sender address"));
        return 2;
    }
    const auto startup = std::make_shared<test::LoopStartup>();
    BrokerManager::setNotifierFactory(
        [startup](const std::shared_ptr<BrokerManager>& m, const QString& name, const QString& proxy) {
            return NotifierManager::create(m, name, proxy, startup);
        });
    if (!Tavmesh::instance()->startWithLogin(args[3], args[4], args[5], args[1], args[1], args[2],
                                             Tavmesh::kScopeNetRemote, Tavmesh::kScopeNetRemote, nullptr)) {
        say(QStringLiteral("start failed"));
        return 1;
    }
    const auto manager = BrokerManager::instanceOf(QString::fromLatin1(kBrokerName));
    if (!manager || !manager->notifierManager()) {
        say(QStringLiteral("no notifier"));
        return 1;
    }
    const auto listener = std::make_shared<PrintingListener>();
    QList<std::shared_ptr<TavTopic>> topics;
    say(QStringLiteral("ready"));

    return test::runPeerCommands(app, [&](const QStringList& words) {
        const QString command = words.value(0);
        if (command == QLatin1String("start")) {
            say(manager->startNotification(listener) ? QStringLiteral("started") : QStringLiteral("not started"));
        } else if (command == QLatin1String("subscribe") && words.size() == 2) {
            auto topic = manager->createTavTopicWithName(words[1], QStringLiteral("room"));
            int result = topic->registerTopic();
            if (result == 0) {
                result = topic->subscribe();
            }
            topics.append(topic);
            say(result == 0 ? QStringLiteral("subscribed ") + topic->registredID()
                            : QStringLiteral("failed %1").arg(result));
        } else if (command == QLatin1String("has") && words.size() == 2) {
            say(manager->notifierManager()->isSubscribe(words[1]) ? QStringLiteral("has yes")
                                                                  : QStringLiteral("has no"));
        } else if (command == QLatin1String("hold")) {
            startup->setHeld(true);
            say(QStringLiteral("held"));
        } else if (command == QLatin1String("release")) {
            startup->setHeld(false);
            say(QStringLiteral("released"));
        } else {
            say(QStringLiteral("unknown ") + words.join(QLatin1Char(' ')));
        }
    });
}
