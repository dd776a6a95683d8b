#pragma once

#include "app/model/Room.h"
#include "app/ui/AlertView.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/NavigationController.h"
#include "app/ui/PhoneWindow.h"
#include "app/ui/RoomScreenViewController.h"
#include "server/ServerServices.h"
#include "server/TavmeshServer.h"
#include "tests/app/model/RoomFakes.h"

#include <QColor>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace sondrel::test {

// The contrast of two colours as the accessibility guidelines measure it, from 1 to 21.
double contrast(const QColor& a, const QColor& b);

// Serves the event loop until the condition holds or the time is up; whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The application's window on the offscreen platform, with its own folders and settings; with
// withServer, tavmesh-server runs in-process on a loopback HTTPS port and the settings point at it.
// Rooms get fake voice managers that record what the screens ask of them.
class UiFixture : public ::testing::Test {
protected:
    static constexpr const char* kLogin = "alice@example.org";
    static constexpr const char* kPassword = "s3cret";
    static constexpr const char* kDomain = "example.org";
    static constexpr const char* kDevice = "dev-anna";

    void SetUp() override { setUpWith(true, QString::fromLatin1(kPassword)); }
    void TearDown() override;

    // The window with the sign-in screen; the settings carry that password.
    void setUpWith(bool withServer, const QString& settingsPassword);

    PhoneWindow* window() const { return delegate_->window(); }
    LoginViewController* loginScreen() const;
    NavigationController* navigation() const;
    template <typename Screen>
    Screen* top() const {
        NavigationController* nav = navigation();
        return nav ? qobject_cast<Screen*>(nav->topViewController()) : nullptr;
    }
    QList<AlertView*> alerts() const { return AlertView::openAlerts(window()); }
    AlertView* lastAlert() const {
        const auto open = alerts();
        return open.isEmpty() ? nullptr : open.last();
    }

    // Signs in with the name; true when the menu came.
    bool signIn(const QString& name);
    // Opens the room from the create screen, as the user would with a name they know, and waits
    // until its room screen is ready; that screen, or the last one seen, or null.
    RoomScreenViewController* openRoom(const QString& room,
                                       const std::function<bool(RoomScreenViewController*)>& ready);
    // Signs in, creates the room and waits until the room screen's talk button is enabled.
    RoomScreenViewController* enterRoom(const QString& user, const QString& room);
    // The voice manager of the last room opened.
    std::shared_ptr<FakeVoice> voice() const { return voice_; }
    QString serverUrl(const QString& path) const;
    // The server's userCertificates folder.
    QString usersFolder() const;

    std::unique_ptr<tavmesh::server::TavmeshServer> server_;
    tavmesh::server::ServerServices services_;

private:
    QTemporaryDir dir_;
    std::unique_ptr<AppDelegate> delegate_;
    std::shared_ptr<FakeVoice> voice_;
};

} // namespace sondrel::test
