#pragma once

#include <QString>

namespace tavmesh::platform {

// A notification shown to the user at once, with the platform's default sound.
struct LocalNotification {
    QString alertBody;
    // The title of the action that opens the application; empty for none.
    QString alertAction;
};

// What shows local notifications: the desktop's notification service, the application's own, a test's.
class LocalNotificationPresenter {
public:
    virtual ~LocalNotificationPresenter() = default;
    // Any thread. False when the notification could not be shown.
    virtual bool present(const LocalNotification& notification) = 0;
};

} // namespace tavmesh::platform
