/*
 * Ends a notification quietly while the window is active; otherwise returns the next presenter's
 * answer or, without one, logs the text. The window counts as inactive until setWindowActive()
 * says otherwise.
 */
#include "app/ui/WindowNotificationPresenter.h"

#include "platform/log/LogSink.h"

namespace sondrel {

WindowNotificationPresenter::WindowNotificationPresenter(
    std::shared_ptr<tavmesh::platform::LocalNotificationPresenter> next)
    : next_(std::move(next)) {}

bool WindowNotificationPresenter::present(const tavmesh::platform::LocalNotification& notification) {
    if (active_) {
        return true;
    }
    if (next_) {
        return next_->present(notification);
    }
    tavmesh::platform::LogSink::write(QString::fromLatin1(kLogLine).arg(notification.alertBody));
    return true;
}

} // namespace sondrel
