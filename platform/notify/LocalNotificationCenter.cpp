/*
 * Hands each notification to the presenter chosen by the application or, when there is none, to a
 * D-Bus one made on first need, and logs the text when neither shows it. The choice lives in one
 * process-wide record behind a mutex.
 */
#include "platform/notify/LocalNotificationCenter.h"

#include "platform/log/LogSink.h"
#include "platform/notify/DBusNotificationPresenter.h"

#include <QDBusConnection>
#include <mutex>

namespace tavmesh::platform {

namespace {

struct Presenters {
    std::mutex mutex;
    std::shared_ptr<LocalNotificationPresenter> chosen;
    // Made on first use: whether there is a session bus is known only then.
    std::shared_ptr<LocalNotificationPresenter> fallback;
    bool fallbackMade = false;
};

Presenters& presenters() {
    static Presenters p;
    return p;
}

std::shared_ptr<LocalNotificationPresenter> current() {
    Presenters& p = presenters();
    std::lock_guard lock(p.mutex);
    if (p.chosen) {
        return p.chosen;
    }
    if (!p.fallbackMade) {
        // Set before the bus is tried, so a process without a session bus at first use keeps a
        // null fallback and does not try again.
        p.fallbackMade = true;
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            p.fallback = std::make_shared<DBusNotificationPresenter>(bus);
        }
    }
    return p.fallback;
}

} // namespace

void LocalNotificationCenter::scheduleLocalNotification(const LocalNotification& notification) {
    // This copy keeps the presenter alive if it is replaced meanwhile, and the mutex is already
    // released, so a slow presenter does not hold up other threads.
    const auto presenter = current();
    if (!presenter || !presenter->present(notification)) {
        LogSink::write(QString::fromLatin1(kLogLine).arg(notification.alertBody));
    }
}

std::shared_ptr<LocalNotificationPresenter>
LocalNotificationCenter::setPresenter(std::shared_ptr<LocalNotificationPresenter> presenter) {
    Presenters& p = presenters();
    std::lock_guard lock(p.mutex);
    // Only the chosen presenter is exchanged; the fallback stays for when null is set.
    std::swap(p.chosen, presenter);
    return presenter;
}

} // namespace tavmesh::platform
