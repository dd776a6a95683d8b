#pragma once

#include "platform/notify/LocalNotification.h"

#include <memory>

namespace tavmesh::platform {

// The platform's local notifications. By default they go to the desktop over D-Bus
// ("org.freedesktop.Notifications") when the process has a session bus; without one, or when the
// desktop does not take a notification, its text goes to the log as one line instead.
class LocalNotificationCenter {
public:
    static constexpr const char* kLogLine = "Local notification: %1";

    LocalNotificationCenter() = delete;

    // Any thread; shows the notification now.
    static void scheduleLocalNotification(const LocalNotification& notification);
    // Replaces the presenter (the application's, a test's); null goes back to the default. Returns the
    // one it replaced (null while the default was in place).
    static std::shared_ptr<LocalNotificationPresenter>
    setPresenter(std::shared_ptr<LocalNotificationPresenter> presenter);
};

} // namespace tavmesh::platform
