/*
 * Runs one side of a two-program session by operating the real widgets. The sign-in signal starts
 * the sequence, and from then on a repeating timer leads through tick to step, which looks at the
 * screen now showing. A step moves step_ on only once its awaited condition can be seen; otherwise
 * it returns and the next tick looks again. Both roles share the sign-in, menu and room steps and
 * part after them. An unexpected state ends the run through finish, and a single-shot deadline
 * ends one that stalls.
 */
#include "app/ui/SelfTestDriver.h"

#include "app/ui/AlertView.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/CreateChannelViewController.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/FindViewController.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/NavigationController.h"
#include "app/ui/PhoneWindow.h"
#include "app/ui/RoomScreenViewController.h"
#include "app/ui/Storyboard.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace sondrel {

namespace {

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    // Stdout is usually block-buffered when it is a pipe, so without the flush a process reading
    // these lines would get them late.
    std::fflush(stdout);
}

// Null while there is no window or its root is another kind of widget, as it is during sign-in.
// Callers test for that.
NavigationController* navigation(AppDelegate* delegate) {
    return delegate->window() ? qobject_cast<NavigationController*>(delegate->window()->rootWidget()) : nullptr;
}

} // namespace

std::unique_ptr<SelfTestDriver> SelfTestDriver::create(const QString& spec, AppDelegate* delegate,
                                                       const QElapsedTimer& launch, QString* error) {
    // split keeps empty parts, so "owner::anna" still gives three and is turned down by the
    // isEmpty checks. A colon inside a name gives a fourth part and is refused too.
    const QStringList parts = spec.split(QLatin1Char(':'));
    if (parts.size() != 3 || (parts[0] != QLatin1String(kOwnerRole) && parts[0] != QLatin1String(kJoinerRole)) ||
        parts[1].isEmpty() || parts[2].isEmpty()) {
        if (error) {
            *error = QStringLiteral("the self-test takes owner:ROOM:USER or joiner:ROOM:USER");
        }
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SelfTestDriver>(
        new SelfTestDriver(parts[0] == QLatin1String(kOwnerRole), parts[1], parts[2], delegate, launch));
}

// The copied launch timer keeps its starting point, so later readings still count from the launch.
// The deadline runs from construction and therefore covers the wait for the sign-in screen too.
// Its message reads step_ when it fires: 3, for example, means WaitJoiner.
SelfTestDriver::SelfTestDriver(bool owner, QString room, QString user, AppDelegate* delegate,
                               const QElapsedTimer& launch)
    : owner_(owner), room_(std::move(room)), user_(std::move(user)), delegate_(delegate), launch_(launch),
      timer_(new QTimer(this)) {
    connect(delegate_, &AppDelegate::signInScreenShown, this, &SelfTestDriver::signInShown);
    connect(timer_, &QTimer::timeout, this, &SelfTestDriver::tick);
    QTimer::singleShot(kDeadlineMilliseconds, this, [this] {
        finish(1, QStringLiteral("self-test: FAILED, a step did not happen in time (step %1)").arg(int(step_)));
    });
}

// exit() only tells the event loop to end and then returns, so callers must return by themselves.
// Stopping the timer keeps more ticks from running the step again meanwhile.
void SelfTestDriver::finish(int code, const QString& line) {
    say(line);
    timer_->stop();
    QCoreApplication::exit(code);
}

void SelfTestDriver::signInShown() {
    // Read before any printing or lookup, so that their time is not counted.
    const qint64 shown = launch_.elapsed();
    say(QStringLiteral("self-test: launch to sign-in screen %1 ms").arg(shown));
    auto* login = qobject_cast<LoginViewController*>(delegate_->window()->rootWidget());
    if (!login) {
        finish(1, QStringLiteral("self-test: FAILED, no sign-in screen"));
        return;
    }
    if (login->profileInUse()) {
        finish(1, QStringLiteral("self-test: FAILED, the profile is in use"));
        return;
    }
    // Connected before the click below, so that a refusal reported while the click is still
    // running is not missed.
    connect(login, &LoginViewController::signInFinished, this, [this](bool signedIn) {
        if (!signedIn) {
            finish(1, QStringLiteral("self-test: FAILED, the sign-in was refused"));
        }
    });
    login->loginEntry()->setText(user_);
    signInClicked_.start();
    login->submitButton()->click();
    step_ = Step::Menu;
    timer_->start(kStepMilliseconds);
}

RoomScreenViewController* SelfTestDriver::roomScreen() const {
    NavigationController* nav = navigation(delegate_);
    return nav ? qobject_cast<RoomScreenViewController*>(nav->topViewController()) : nullptr;
}

// Sends press and release separately, since click() could not hold the button down across ticks.
// sendEvent delivers before it returns, which lets callers check isTalking() on the next line. The
// last-but-one argument is the set of buttons still down after the event, hence none on release.
void SelfTestDriver::pressTalkButton(bool down) {
    RoomScreenViewController* screen = roomScreen();
    if (!screen) {
        return;
    }
    QPushButton* button = screen->micBtn();
    const QPointF at(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent event(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, at, button->mapToGlobal(at),
                      Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &event);
}

void SelfTestDriver::tick() {
    // The screens' blocking calls serve the event loop: a tick may come while a step still runs.
    if (busy_) {
        return;
    }
    // Without this flag, a tick served inside a click made by the Menu step would find step_ still
    // at Menu and act on the menu a second time.
    busy_ = true;
    step();
    busy_ = false;
}

void SelfTestDriver::step() {
    // Looked up anew each time because signing in replaces the window's root widget.
    NavigationController* nav = navigation(delegate_);
    switch (step_) {
    case Step::SignIn:
        return;
    case Step::Menu: {
        auto* menu = nav ? qobject_cast<CreateOrJoinViewController*>(nav->topViewController()) : nullptr;
        if (!menu) {
            return;
        }
        say(QStringLiteral("self-test: signed in as %1").arg(user_));
        if (owner_) {
            menu->createButton()->click();
            // The new screen is expected on top as soon as the click returns; its absence is a
            // failure, not something to wait for.
            auto* create = qobject_cast<CreateChannelViewController*>(nav->topViewController());
            if (!create) {
                finish(1, QStringLiteral("self-test: FAILED, no create screen"));
                return;
            }
            create->channelNameField()->setText(room_);
            create->createButton()->click();
        } else {
            menu->findButton()->click();
            auto* find = qobject_cast<FindViewController*>(nav->topViewController());
            if (!find) {
                finish(1, QStringLiteral("self-test: FAILED, no find screen"));
                return;
            }
            find->setSelectedTab(FindViewController::kTabRooms);
            find->refresh();
            // The row is read right after refresh(), so the list must be filled by the time that
            // call returns. The name must match exactly; indexOf gives -1 otherwise.
            const int row = int(find->listStrings().indexOf(room_));
            if (row < 0) {
                finish(1, QStringLiteral("self-test: FAILED, the room %1 is not listed").arg(room_));
                return;
            }
            find->didSelectRow(row);
        }
        step_ = Step::Room;
        return;
    }
    case Step::Room: {
        RoomScreenViewController* screen = roomScreen();
        // An enabled talk button is what counts as being in the room, for both roles.
        if (!screen || !screen->micBtn()->isEnabled()) {
            return;
        }
        if (owner_) {
            say(QStringLiteral("self-test: sign-in button to talk button enabled %1 ms").arg(signInClicked_.elapsed()));
            say(QStringLiteral("self-test: ready in %1").arg(room_));
            step_ = Step::WaitJoiner;
        } else {
            say(QStringLiteral("self-test: admitted in %1").arg(room_));
            step_ = Step::WaitHeard;
        }
        return;
    }
    case Step::WaitJoiner: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen) {
            return;
        }
        // A new room is private: the owner admits the joiner from its alert.
        const QList<AlertView*> requests = screen->authorizationAlerts();
        if (!requests.isEmpty()) {
            say(QStringLiteral("self-test: admitting the joiner"));
            requests.first()->button(0)->click();
            return;
        }
        // The list includes the owner, so two entries mean that the joiner has arrived.
        if (screen->listUserURL().size() < 2 || !screen->micBtn()->isEnabled()) {
            return;
        }
        say(QStringLiteral("self-test: the joiner is in the room; talking"));
        pressTalkButton(true);
        if (!screen->isTalking()) {
            finish(1, QStringLiteral("self-test: FAILED, the microphone did not start"));
            return;
        }
        stepTimer_.start();
        step_ = Step::Talking;
        return;
    }
    case Step::Talking:
        // Checked once per 20 ms tick, so a burst lasts 1000 ms or slightly more.
        if (stepTimer_.elapsed() < kBurstMilliseconds) {
            return;
        }
        pressTalkButton(false);
        if (roomScreen() && roomScreen()->isTalking()) {
            finish(1, QStringLiteral("self-test: FAILED, the microphone did not stop"));
            return;
        }
        say(QStringLiteral("self-test: burst sent"));
        // From here the timer counts from the end of the burst, not from its start.
        stepTimer_.start();
        step_ = Step::WaitLeft;
        return;
    case Step::WaitLeft: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen) {
            return;
        }
        if (screen->listUserURL().size() > 1) {
            // The joiner leaves once it heard a burst; its voice path may have come up after the
            // first one started, so talk again until it did.
            if (stepTimer_.elapsed() >= kBurstMilliseconds + kPauseMilliseconds && bursts_ < kMaxBursts &&
                screen->micBtn()->isEnabled()) {
                ++bursts_;
                say(QStringLiteral("self-test: talking again"));
                pressTalkButton(true);
                stepTimer_.start();
                step_ = Step::Talking;
            }
            return;
        }
        say(QStringLiteral("self-test: the joiner left; closing the room"));
        screen->backButton();
        // The quit alert must be open as soon as backButton() returns, and as the last one,
        // because its first button is what confirms the closing.
        const QList<AlertView*> alerts = AlertView::openAlerts(screen);
        if (alerts.isEmpty() || alerts.last()->kind() != RoomScreenViewController::kAlertQuit) {
            finish(1, QStringLiteral("self-test: FAILED, no quit alert"));
            return;
        }
        alerts.last()->button(0)->click();
        step_ = Step::Closing;
        return;
    }
    case Step::Closing:
        // Requiring nav keeps a missing window or stack from passing for a room that was left.
        if (nav && !roomScreen()) {
            finish(0, QStringLiteral("self-test: owner done"));
        }
        return;
    case Step::WaitHeard: {
        RoomScreenViewController* screen = roomScreen();
        if (!screen || screen->speaker().isEmpty()) {
            return;
        }
        say(QStringLiteral("self-test: heard %1").arg(screen->speaker()));
        // Unlike the owner, the joiner answers no alert here; the next step just waits for the
        // room screen to go.
        screen->backButton();
        step_ = Step::Done;
        return;
    }
    case Step::Done:
        if (nav && !roomScreen()) {
            finish(0, QStringLiteral("self-test: joiner done"));
        }
        return;
    }
}

} // namespace sondrel
