/*
 * Sets up the notifications, the window and the sign-in screen at launch, and takes the presenter
 * and the window down in the destructor. The presenter is made before the window, whose
 * activeChanged is passed on to it. Leaving the room and stopping the middleware are tied to
 * aboutToQuit, not to the destructor.
 */
#include "app/ui/AppDelegate.h"

#include "app/model/GlobalClass.h"
#include "app/model/Room.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/PhoneWindow.h"
#include "app/ui/WindowNotificationPresenter.h"
#include "platform/notify/DBusNotificationPresenter.h"
#include "platform/notify/LocalNotificationCenter.h"

#include "core/Tavmesh.h"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>

namespace sondrel {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate() {
    if (presenter_) {
        tavmesh::platform::LocalNotificationCenter::setPresenter(nullptr);
    }
    // window_ is null if the window is already gone, and deleting null does nothing.
    delete window_.data();
}

bool AppDelegate::didFinishLaunchingWithOptions() {
    // Stays null when there is no session bus; the window's presenter is made all the same.
    std::shared_ptr<tavmesh::platform::LocalNotificationPresenter> desktop;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        desktop = std::make_shared<tavmesh::platform::DBusNotificationPresenter>(bus);
    }
    presenter_ = std::make_shared<WindowNotificationPresenter>(desktop);
    tavmesh::platform::LocalNotificationCenter::setPresenter(presenter_);

    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    window_ = new PhoneWindow;
    connect(window_, &PhoneWindow::activeChanged, this, [this](bool active) { presenter_->setWindowActive(active); });
    auto* login = new LoginViewController;
    login->loadViewIfNeeded();
    connect(login, &LoginViewController::signInFinished, this, [this](bool signedIn) {
        if (signedIn && window_) {
            window_->setSignedInName(GlobalClass::sharedGlobalClass()->userName());
        }
    });
    window_->setRootWidget(login);
    if (windowPosition_) {
        window_->move(*windowPosition_);
    }
    window_->show();
    login->viewWillAppear();
    // Runs once control is back in the event loop, and not at all if login is deleted first.
    QTimer::singleShot(0, login, [this, login] {
        login->viewDidAppear();
        Q_EMIT signInScreenShown();
    });
    return true;
}

void AppDelegate::applicationWillTerminate() {
    // The room is left before the stop below, while the middleware is still running.
    if (auto room = GlobalClass::sharedGlobalClass()->currentRoom()) {
        room->leaveRoom();
    }
    if (tavmesh::Tavmesh::isStarted()) {
        tavmesh::Tavmesh::stop();
    }
}

} // namespace sondrel
