#pragma once

#include <QObject>
#include "app/ui/PhoneWindow.h"

#include <QPoint>
#include <QPointer>
#include <memory>
#include <optional>

namespace sondrel {


class WindowNotificationPresenter;

// The application: makes the window with the sign-in screen, and shows the local notifications only
// while the window is not active.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Where the window opens, top-left corner on the screen; before didFinishLaunchingWithOptions.
    // Without it the window system places it.
    void setWindowPosition(const QPoint& topLeft) { windowPosition_ = topLeft; }
    // Makes and shows the window; true.
    bool didFinishLaunchingWithOptions();
    PhoneWindow* window() const { return window_; }
    // When the application quits: leaves the room it is in, so that the other members hear of it, and
    // stops the middleware while the event loop still runs (its threads must not outlive the loop).
    void applicationWillTerminate();

Q_SIGNALS:
    // The sign-in screen was first shown.
    void signInScreenShown();

private:
    QPointer<PhoneWindow> window_;
    std::optional<QPoint> windowPosition_;
    std::shared_ptr<WindowNotificationPresenter> presenter_;
};

} // namespace sondrel
