#pragma once

#include "platform/notify/LocalNotification.h"

#include <QDBusConnection>
#include <chrono>

namespace tavmesh::platform {

// Shows notifications through the desktop's notification service on a D-Bus connection: one "Notify"
// call each, the application's name as summary, the text as body, the action as the default action.
class DBusNotificationPresenter : public LocalNotificationPresenter {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kNotify = "Notify";
    static constexpr const char* kDefaultAction = "default";
    static constexpr const char* kSoundHint = "sound-name";
    static constexpr const char* kDefaultSound = "message-new-instant";
    // How long a call may wait for the service's answer.
    static constexpr std::chrono::milliseconds kCallTimeout{5000};

    explicit DBusNotificationPresenter(QDBusConnection connection);

    // Blocks the calling thread until the service answers or the time-out; false on an error answer.
    bool present(const LocalNotification& notification) override;

private:
    QDBusConnection connection_;
};

} // namespace tavmesh::platform
