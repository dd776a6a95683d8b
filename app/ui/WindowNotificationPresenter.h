#pragma once

#include "platform/notify/LocalNotification.h"

#include <atomic>
#include <memory>

namespace sondrel {

// Local notifications of the application: shown through the desktop only while its window is not
// active (the window itself shows what happens while it is).
class WindowNotificationPresenter : public tavmesh::platform::LocalNotificationPresenter {
public:
    static constexpr const char* kLogLine = "Local notification: %1";

    // next: what shows a notification while the window is inactive; null writes it to the log.
    explicit WindowNotificationPresenter(std::shared_ptr<tavmesh::platform::LocalNotificationPresenter> next);

    // Any thread.
    bool present(const tavmesh::platform::LocalNotification& notification) override;
    // Main thread, when the window's activation changes.
    void setWindowActive(bool active) { active_ = active; }
    bool windowActive() const { return active_; }

private:
    std::shared_ptr<tavmesh::platform::LocalNotificationPresenter> next_;
    std::atomic<bool> active_{false};
};

} // namespace sondrel
