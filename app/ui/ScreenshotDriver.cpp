/*
 * Plays one scripted session, from sign-in through a hosted room to the find screens, and saves
 * PNG pictures of the app window on the way. A repeating timer calls tick(), which runs step();
 * step_ holds the place in the script, and a step whose screen is not there yet returns and is
 * tried again at the next tick. Screens are looked up afresh at each tick, since they come and go
 * in between. finish() ends the run with exit code 0 for success or 1 for failure, and one
 * deadline covers the whole run.
 */
#include "app/ui/ScreenshotDriver.h"

#include "app/ui/AlertView.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/CreateChannelViewController.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/FindViewController.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/NavigationController.h"
#include "app/ui/PhoneWindow.h"
#include "app/ui/RevealController.h"
#include "app/ui/RoomScreenViewController.h"
#include "app/ui/StatsViewController.h"

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace sondrel {

namespace {

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    // Flushed at once, because stdout into a pipe is buffered and a program waiting for a line
    // would not see it in time.
    std::fflush(stdout);
}

} // namespace

std::unique_ptr<ScreenshotDriver> ScreenshotDriver::create(const QString& spec, AppDelegate* delegate,
                                                           QString* error) {
    // The last colon divides the two, so the folder may hold colons itself: "C:/shots:Lobby" gives
    // "C:/shots" and "Lobby". A missing colon (-1), an empty folder (0) and an empty room are
    // refused before any folder is made.
    const qsizetype cut = spec.lastIndexOf(QLatin1Char(':'));
    if (cut <= 0 || cut == spec.size() - 1 || !QDir().mkpath(spec.left(cut))) {
        if (error) {
            *error = QStringLiteral("the screenshots take FOLDER:ROOM, the folder one that can be made");
        }
        return nullptr;
    }
    return std::unique_ptr<ScreenshotDriver>(new ScreenshotDriver(spec.left(cut), spec.mid(cut + 1), delegate));
}

ScreenshotDriver::ScreenshotDriver(QString folder, QString room, AppDelegate* delegate)
    : folder_(std::move(folder)), room_(std::move(room)), delegate_(delegate), timer_(new QTimer(this)) {
    // Nothing runs until the sign-in screen has been shown, but the deadline below already counts
    // from construction.
    connect(delegate_, &AppDelegate::signInScreenShown, this, [this] { timer_->start(kStepMilliseconds); });
    connect(timer_, &QTimer::timeout, this, &ScreenshotDriver::tick);
    QTimer::singleShot(kDeadlineMilliseconds, this, [this] {
        finish(1, QStringLiteral("screenshots: FAILED, a step did not happen in time (step %1)").arg(int(step_)));
    });
}

void ScreenshotDriver::finish(int code, const QString& line) {
    say(line);
    timer_->stop();
    // exit() just asks the event loop to end and then returns, so callers must return themselves
    // after finish().
    QCoreApplication::exit(code);
}

// On false the run has already been ended through finish(), so the caller has nothing left to do
// but return.
bool ScreenshotDriver::grab(const QString& name) {
    const QString path = QDir(folder_).filePath(name + QStringLiteral(".png"));
    if (!delegate_->window()->grab().save(path)) {
        finish(1, QStringLiteral("screenshots: FAILED, cannot write %1").arg(path));
        return false;
    }
    say(QStringLiteral("screenshots: %1").arg(path));
    return true;
}

// True once the screen has been left alone long enough for animations to end.
bool ScreenshotDriver::settled() {
    // The first call starts the clock, and a later call that finds the time passed clears it for
    // the next step. Callers test for their screen first, so that the clock does not start before
    // the screen is there.
    if (!settling_) {
        settling_ = true;
        settle_.start();
        return false;
    }
    if (settle_.elapsed() < kSettleMilliseconds) {
        return false;
    }
    settling_ = false;
    return true;
}

// Null while the sign-in screen is the root, and also when another screen lies on top of the room.
RoomScreenViewController* ScreenshotDriver::roomScreen() const {
    auto* nav = qobject_cast<NavigationController*>(delegate_->window()->rootWidget());
    return nav ? qobject_cast<RoomScreenViewController*>(nav->topViewController()) : nullptr;
}

void ScreenshotDriver::tick() {
    // processEvents() inside a step can deliver the next timeout; without this guard the same step
    // would start again within itself.
    if (busy_) {
        return;
    }
    busy_ = true;
    step();
    busy_ = false;
}

void ScreenshotDriver::step() {
    auto* nav = qobject_cast<NavigationController*>(delegate_->window()->rootWidget());
    switch (step_) {
    case Step::Start: {
        auto* login = qobject_cast<LoginViewController*>(delegate_->window()->rootWidget());
        if (!login) {
            return;
        }
        if (login->profileInUse()) {
            finish(1, QStringLiteral("screenshots: FAILED, the profile is in use"));
            return;
        }
        login->loginEntry()->setText(QLatin1String(kUser));
        if (!settled() || !grab(QStringLiteral("sign-in"))) {
            return;
        }
        step_ = Step::Menu;
        login->submitButton()->click();
        return;
    }
    case Step::Menu: {
        auto* menu = nav ? qobject_cast<CreateOrJoinViewController*>(nav->topViewController()) : nullptr;
        if (!menu || !settled() || !grab(QStringLiteral("menu"))) {
            return;
        }
        menu->aboutButton()->click();
        // Read straight after the click, so the click has to put the screen on top before it
        // returns.
        auto* about = qobject_cast<StatsViewController*>(nav->topViewController());
        // Lets the new screen lay itself out and handle pending events before the picture; this
        // step goes through three screens in one tick and cannot wait with settled() again.
        QCoreApplication::processEvents();
        if (!about || !grab(QStringLiteral("about"))) {
            return;
        }
        about->done();
        menu->createButton()->click();
        auto* create = qobject_cast<CreateChannelViewController*>(nav->topViewController());
        if (!create) {
            finish(1, QStringLiteral("screenshots: FAILED, no create screen"));
            return;
        }
        create->channelNameField()->setText(room_);
        QCoreApplication::processEvents();
        if (!grab(QStringLiteral("create"))) {
            return;
        }
        step_ = Step::Room;
        create->createButton()->click();
        return;
    }
    case Step::Room: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen || !screen->micBtn()->isEnabled()) {
            return;
        }
        // Tells whoever watches the output that the room is open. The next step waits for a join
        // request, which nothing here produces.
        say(QStringLiteral("screenshots: ready in %1").arg(room_));
        step_ = Step::Admission;
        return;
    }
    case Step::Admission: {
        RoomScreenViewController* screen = roomScreen();
        const QList<AlertView*> requests = screen ? screen->authorizationAlerts() : QList<AlertView*>{};
        if (requests.isEmpty() || !settled() || !grab(QStringLiteral("admission-alert"))) {
            return;
        }
        step_ = Step::Member;
        // Button 0 has to be the one that admits, as the next step waits for a second member.
        requests.first()->button(0)->click();
        return;
    }
    case Step::Member: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen || screen->listUserURL().size() < 2) {
            return;
        }
        // The newcomer's talk burst, as the voice path reports one.
        newcomer_ = screen->listUserURL().last();
        // Told to the screen directly, so no sound has to arrive for the talker to be marked.
        screen->receivingData(true, newcomer_);
        step_ = Step::Talker;
        return;
    }
    case Step::Talker: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen || !settled() || !grab(QStringLiteral("room-talker"))) {
            return;
        }
        screen->receivingData(false, QString());
        // The server gone while this member holds the talk button.
        screen->serverReachable(false);
        // setDown() gives the pressed look without emitting pressed().
        screen->micBtn()->setDown(true);
        step_ = Step::ConnectionLost;
        return;
    }
    case Step::ConnectionLost: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen || !settled() || !grab(QStringLiteral("room-connection-lost"))) {
            return;
        }
        // The button and the connection are put back before the panel opens, so that its picture
        // shows the room in its ordinary state.
        screen->micBtn()->setDown(false);
        screen->serverReachable(true);
        screen->settings();
        step_ = Step::Panel;
        return;
    }
    case Step::Panel: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen || !settled() || !grab(QStringLiteral("settings-panel"))) {
            return;
        }
        step_ = Step::Leaving;
        screen->backButton();
        const QList<AlertView*> open = AlertView::openAlerts(screen);
        // Another alert may be on top, such as one saying the room ended; the kind is checked so
        // that its button is not pressed by mistake.
        if (open.isEmpty() || open.last()->kind() != RoomScreenViewController::kAlertQuit) {
            finish(1, QStringLiteral("screenshots: FAILED, no quit alert"));
            return;
        }
        open.last()->button(0)->click();
        return;
    }
    case Step::Leaving:
        if (!nav || roomScreen()) {
            return;
        }
        // Back to the root screen, whatever the room left on the stack. If that is not the menu,
        // step_ stays and the next tick looks again.
        while (nav->viewControllers().size() > 1) {
            nav->popViewController();
        }
        if (auto* menu = qobject_cast<CreateOrJoinViewController*>(nav->topViewController())) {
            menu->findButton()->click();
            step_ = Step::Find;
        }
        return;
    case Step::Find: {
        auto* find = nav ? qobject_cast<FindViewController*>(nav->topViewController()) : nullptr;
        if (!find || !settled()) {
            return;
        }
        // Indexed by the tab constants themselves, so the names must stay in the order of their
        // values, starting at 0.
        const char* names[] = {"find-rooms", "find-users", "find-history"};
        for (int tab = FindViewController::kTabRooms; tab <= FindViewController::kTabHistory; ++tab) {
            find->setSelectedTab(tab);
            find->refresh();
            QCoreApplication::processEvents();
            if (!grab(QLatin1String(names[tab]))) {
                return;
            }
        }
        step_ = Step::Done;
        finish(0, QStringLiteral("screenshots: done"));
        return;
    }
    case Step::Done:
        return;
    }
}

} // namespace sondrel
