/*
 * Runs one room on screen: the member list, the hold-to-talk button and the settings panel on the
 * right. viewDidLoad builds the widgets and the first viewDidAppear opens the room; from then on
 * the room's reports update the speakers, the flags and the alerts. The rows are rebuilt from the
 * room's members, and updateTalkButton derives the talk button again from the flags. The ways a
 * room can end come together in endTalk, and leaving goes through releaseRoom before the screen is
 * popped.
 */
#include "app/ui/RoomScreenViewController.h"

#include "app/model/GlobalClass.h"
#include "app/model/Room.h"
#include "app/ui/AlertView.h"
#include "app/ui/AppColors.h"
#include "app/ui/Localizable.h"
#include "app/ui/MemberRowDelegate.h"
#include "app/ui/NavigationController.h"
#include "app/ui/RevealController.h"
#include "app/ui/RoomPropertiesThread.h"
#include "app/ui/RoomScreenCallback.h"
#include "app/ui/SettingsViewController.h"
#include "app/ui/Storyboard.h"
#include "app/ui/WaitingView.h"
#include "platform/log/LogSink.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace sondrel {

using tavmesh::platform::LogSink;

namespace {

const QColor kTalkerColor = AppColors::talkerRow();
const QColor kOwnerColor(Qt::gray);

} // namespace

RoomScreenViewController::RoomScreenViewController(QWidget* parent)
    : ViewController(parent), tableView_(new QListWidget(this)), micBtn_(new QPushButton(this)),
      micProblem_(new QLabel(this)), connectionLost_(new QLabel(this)),
      settingsButton_(new QToolButton), callback_(std::make_shared<RoomScreenCallback>(this)) {
    setObjectName(QStringLiteral("RoomScreenViewController"));
}

RoomScreenViewController::~RoomScreenViewController() {
    // addRightView gave the panel to the container as a child, so it would not go with this screen
    // by itself. Deleting it here, while the RevealController is still alive, lets that one stop
    // the moves running for it.
    delete settingsView_.data();
}

std::shared_ptr<Room> RoomScreenViewController::room() const {
    // Reports may come while the opening still runs, before it handed the room back.
    return currentRoom_ ? currentRoom_ : GlobalClass::sharedGlobalClass()->currentRoom();
}

void RoomScreenViewController::viewDidLoad() {
    setAutoFillBackground(true);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "#RoomScreenViewController { background: #1e2a36; }"
        "QListWidget { background: #1e2a36; color: white; font-size: 17px; border: none; }"
        "QPushButton#micBtn { font-size: 20px; font-weight: bold; color: white; background: #2e9e5b;"
        " border-radius: 40px; }"
        "QPushButton#micBtn:pressed { background: #d93f3f; }"
        "QPushButton#micBtn:disabled { background: #56606b; color: #aab; }"
        // A waiting button says why in a smaller font, so that the reason fits.
        "QPushButton#micBtn[waiting=\"true\"] { font-size: 16px; }"
        "QPushButton#micBtn[noMicrophone=\"true\"] { background: #8a6a1f; font-size: 17px; }"
        // Pressed or not, a button that sends nothing does not turn red.
        "QPushButton#micBtn[offline=\"true\"], QPushButton#micBtn[offline=\"true\"]:pressed {"
        " background: #56606b; color: #dde; font-size: 17px; }"
        "QLabel#micProblem { color: #f0c674; font-size: 13px; }"
        "QLabel#connectionLost { color: #1e2a36; background: #f0c674; font-size: 14px; padding: 8px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 16);
    connectionLost_->setObjectName(QStringLiteral("connectionLost"));
    connectionLost_->setAlignment(Qt::AlignCenter);
    connectionLost_->setWordWrap(true);
    connectionLost_->setText(Localizable::text(kConnectionLostKey));
    connectionLost_->hide();
    layout->addWidget(connectionLost_);
    tableView_->setObjectName(QLatin1String(Storyboard::kSimpleCell));
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setFocusPolicy(Qt::NoFocus);
    tableView_->setContextMenuPolicy(Qt::CustomContextMenu);
    tableView_->setItemDelegate(new MemberRowDelegate(tableView_));
    // A long name keeps its end, so that one's own row still ends with "(me)".
    tableView_->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(tableView_, 1);
    micBtn_->setObjectName(QStringLiteral("micBtn"));
    micBtn_->setText(QLatin1String(kTalkTitle));
    micBtn_->setFixedSize(200, 80);
    // Talking waits for the room: the button follows the microphone option once admitted.
    micBtn_->setEnabled(false);
    layout->addSpacing(12);
    layout->addWidget(micBtn_, 0, Qt::AlignHCenter);
    micProblem_->setObjectName(QStringLiteral("micProblem"));
    micProblem_->setAlignment(Qt::AlignCenter);
    micProblem_->setWordWrap(true);
    micProblem_->hide();
    layout->addWidget(micProblem_);
    listUserName_.clear();
    listUserURL_.clear();

    settingsButton_->setText(QLatin1String(kSettingsTitle));
    settingsButton_->setStyleSheet(QStringLiteral("color: white; background: #40566c; border: none; padding: 4px 8px;"));
    // Leaving from inside the opening's wait would tear down a half-opened room.
    settingsButton_->setEnabled(false);
    setRightBarItem(settingsButton_);

    if (auto current = GlobalClass::sharedGlobalClass()->currentRoom()) {
        setTitle(current->resName());
    }
    createSettringsView();
    // Leaving has to pass through releaseRoom, which a plain step back would skip: neither
    // viewWillDisappear nor the destructor calls leaveRoom.
    setHidesBackButton(true);
    loadAd_ = false;

    connect(micBtn_, &QPushButton::pressed, this, [this] {
        LogSink::write(QLatin1String(kTouchDownLog));
        touchDown();
    });
    connect(micBtn_, &QPushButton::released, this, &RoomScreenViewController::touchUpInside);
    connect(settingsButton_, &QToolButton::clicked, this, &RoomScreenViewController::settings);
    connect(tableView_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // A click below the last row finds no item and gives row -1, which canEditRow turns down.
        const int row = tableView_->row(tableView_->itemAt(at));
        if (!canEditRow(row)) {
            return;
        }
        QMenu menu(this);
        QAction* remove = menu.addAction(QLatin1String(kRemoveTitle));
        if (menu.exec(tableView_->viewport()->mapToGlobal(at)) == remove) {
            commitEditingStyle(kDeleteEditingStyle, row);
        }
    });
}

// The size is set before addRightView, which computes the panel's x from its width and keeps its
// height. The border slide is switched on last, since without a panel that call does nothing. If
// no panel can be made, settingsView_ stays unset and talkWait keeps the talk button disabled.
void RoomScreenViewController::createSettringsView() {
    auto* panel = qobject_cast<SettingsViewController*>(
        Storyboard::instantiateViewControllerWithIdentifier(QLatin1String(Storyboard::kSettingsView)));
    if (!panel) {
        return;
    }
    settingsView_ = panel;
    const int height = navigationController() ? navigationController()->height() : this->height();
    panel->setGeometry(0, 0, SettingsViewController::kWidth, height);
    panel->loadPanel();
    panel->setDelegate(this);
    auto* reveal = RevealController::of(this);
    reveal->addRightView(panel);
    reveal->setPanGestureOnBorderSlide(true);
}

void RoomScreenViewController::viewDidAppear() {
    watchSlides();
    if (!loadAd_ && !opened_) {
        // Set before initRoom, so that a second appearance during the opening does not open the
        // room again.
        opened_ = true;
        if (!initRoom()) {
            LogSink::write(QLatin1String(kInitFailedLog));
            showRoomInitAlert();
        } else {
            getAllMembersReceiversAndUpdateTheTabList();
        }
        settingsButton_->setEnabled(true);
    }
    loadAd_ = false;
}

void RoomScreenViewController::viewWillDisappear() {
    stopTalking();
    // The panel lies in the container and not in this screen, so it is closed before another
    // screen takes its place.
    RevealController::of(this)->revealCenterWithAnimation(true);
}

void RoomScreenViewController::hideEvent(QHideEvent* event) {
    // The release of the button may not come once the screen is hidden, so talking is ended here;
    // if it was already over, stopTalking returns at once.
    stopTalking();
    ViewController::hideEvent(event);
}

// Watches three things: the window losing activation ends talking, since the release could then go
// elsewhere; a change of the list's viewport refits the rows; a moved or resized ancestor changes
// which part of the screen can be seen. The events still go on to the base class.
bool RoomScreenViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::WindowDeactivate) {
        stopTalking();
    }
    const auto type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize) {
        if (watched == tableView_->viewport()) {
            fitRowsToWidth();
        } else if (watchedSlides_.contains(qobject_cast<QWidget*>(watched))) {
            keepContentInSight();
        }
    }
    return ViewController::eventFilter(watched, event);
}

// False leaves the failure to showRoomInitAlert. The spinner started here is not stopped here: it
// goes when the room reports the member as authorized, when the owner does not answer or has gone,
// or in releaseRoom.
bool RoomScreenViewController::initRoom() {
    WaitingView::startViewWaitingWithSpiner(this, true, QString());
    if (roomName_.isEmpty()) {
        LogSink::write(QLatin1String(kNoRoomNameLog));
        return false;
    }
    setTitle(roomName_);
    enableMic(false);
    if (window() && window() != watchedWindow_) {
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    Room::OpenFailure failure = Room::OpenFailure::None;
    auto opened = Room::initWithChannelName(roomName_, callback_, &failure);
    openFailure_ = failure;
    if (!opened) {
        return false;
    }
    currentRoom_ = opened;
    if (!opened->isOwner() && !opened->isAuthorized()) {
        WaitingView::startViewWaitingWithSpiner(this, true, Localizable::text(kAskingOwnerKey));
    }
    speaker_.clear();
    speakers_.clear();
    alertViewsAuthorizationMSG_.clear();
    closingView_.clear();
    return true;
}

void RoomScreenViewController::showRoomInitAlert() {
    const char* message = openFailure_ == Room::OpenFailure::NameTaken ? kNameTakenKey
                          : openFailure_ == Room::OpenFailure::NoRoom  ? kNoRoomKey
                                                                       : kRoomInitKey;
    AlertView* alert = makeAlert(kAlertRoomInit, Localizable::text(kErrorTitleKey),
                                 Localizable::text(message), {QLatin1String(kOK)});
    alert->showAlert();
}

// The order of the buttons is their meaning: alertViewClickedButtonAtIndex treats index 0 as yes,
// or as leaving the room, and index 1 as no, or as staying.
AlertView* RoomScreenViewController::makeAlert(int kind, const QString& title, const QString& message,
                                               const QStringList& buttons) {
    auto* alert = new AlertView(this, kind, title, message, buttons);
    connect(alert, &AlertView::clickedButtonAtIndex, this, &RoomScreenViewController::alertViewClickedButtonAtIndex);
    return alert;
}

// Works as a toggle: revealRightWithAnimation returns false when the panel is already open, and
// then it is closed.
void RoomScreenViewController::settings() {
    auto* reveal = RevealController::of(this);
    if (!reveal->revealRightWithAnimation(true)) {
        reveal->revealCenterWithAnimation(true);
    }
}

// An owner confirms first, and the answer comes back through alertViewClickedButtonAtIndex; others
// leave at once. The room is released before the pop, since releasing still works on this screen's
// spinner and alerts.
void RoomScreenViewController::backButton() {
    auto current = room();
    if (current && current->isOwner()) {
        AlertView* alert = makeAlert(kAlertQuit, Localizable::text(kQuitTitleKey), Localizable::text(kQuitMessageKey),
                                     {QLatin1String(kOK), QLatin1String(kCancel)});
        closingView_.append(alert);
        alert->showAlert();
        return;
    }
    releaseRoom();
    leaveToPreviousScreen();
}

// A slide may move an ancestor and not this screen, which then gets no event of its own; so the
// whole chain below the window is watched. The chain may differ at a later appearance, and a
// repeated call adds just the widgets not yet in the list.
void RoomScreenViewController::watchSlides() {
    tableView_->viewport()->installEventFilter(this);
    QWidget* top = window();
    for (QWidget* widget = this; widget && widget != top; widget = widget->parentWidget()) {
        if (!watchedSlides_.contains(widget)) {
            watchedSlides_.append(widget);
            widget->installEventFilter(this);
        }
    }
    keepContentInSight();
}

// Turns the part of the screen that lies outside the window into layout margins, so that the
// content shrinks into what can be seen. With window and screen both 360 wide, a slide to x = -100
// gives left = 100 and right = 0, a slide to x = 100 gives left = 0 and right = 100.
void RoomScreenViewController::keepContentInSight() {
    QWidget* top = window();
    if (!top || top == this || !layout()) {
        return;
    }
    const int x = mapTo(top, QPoint(0, 0)).x();
    const int left = std::clamp(-x, 0, width());
    const int right = std::clamp(x + width() - top->width(), 0, width() - left);
    const QMargins margins = layout()->contentsMargins();
    if (margins.left() != left || margins.right() != right) {
        layout()->setContentsMargins(left, margins.top(), right, margins.bottom());
    }
}

// The rows carry an explicit size hint, which does not follow the viewport by itself. The height
// is kept, so a talker's taller row stays tall.
void RoomScreenViewController::fitRowsToWidth() {
    const int width = tableView_->viewport()->width();
    for (int row = 0; row < tableView_->count(); ++row) {
        QListWidgetItem* item = tableView_->item(row);
        if (item->sizeHint().width() != width) {
            item->setSizeHint(QSize(width, item->sizeHint().height()));
        }
    }
}

void RoomScreenViewController::leaveToPreviousScreen() {
    if (navigationController()) {
        navigationController()->popViewController();
    }
}

void RoomScreenViewController::releaseRoom() {
    // Leaving and the dismissals below may lead back here; the flag makes the inner call return.
    if (releasing_) {
        return;
    }
    releasing_ = true;
    // Comes before leaveRoom, because stopTalking closes the microphone through the global current
    // room.
    stopTalking();
    WaitingView::startViewWaitingWithSpiner(this, true, QString());
    auto global = GlobalClass::sharedGlobalClass();
    LogSink::write(QString::fromLatin1(kUserNameLog).arg(global->userName()));
    if (auto current = global->currentRoom()) {
        current->leaveRoom();
    }
    currentRoom_.reset();
    for (const auto& alert : alertViewsAuthorizationMSG_) {
        // The index -1 stands for no button: should it reach alertViewClickedButtonAtIndex, it
        // lands in the default branch, so no newcomer is admitted or refused.
        if (alert) {
            alert->dismissWithClickedButtonIndex(-1);
        }
    }
    for (const auto& alert : closingView_) {
        if (alert) {
            alert->dismissWithClickedButtonIndex(-1);
        }
    }
    alertViewsAuthorizationMSG_.clear();
    closingView_.clear();
    WaitingView::stopViewWaiting(this);
    releasing_ = false;
}

// Rebuilds names and addresses side by side, so one row index fits both lists. Null members are
// skipped, which is why rows are counted by the list and not by i: with members A, null, B, a
// talking B has i = 2 but row 1.
void RoomScreenViewController::getAllMembersReceiversAndUpdateTheTabList() {
    auto current = room();
    const tavmesh::ResourceParamList members = current ? current->members() : tavmesh::ResourceParamList{};
    const QString self = current ? current->getCurrentUserURL() : QString();
    listUserName_.clear();
    listUserURL_.clear();
    speakerRows_.clear();
    bool talkerFound = false;
    for (int i = 0; i < members.size(); ++i) {
        const auto& member = members.at(i);
        if (!member) {
            continue;
        }
        const QString address = member->name();
        const QString user = member->value();
        listUserName_.append(address == self ? Localizable::format(kMeKey, {user}) : user);
        listUserURL_.append(address);
        if (!speaker_.isNull() && address == speaker_) {
            speakerIndex_ = int(listUserURL_.size()) - 1;
            talkerFound = true;
        }
        if (speakers_.contains(address)) {
            speakerRows_.append(int(listUserURL_.size()) - 1);
        }
    }
    if (!speaker_.isNull() && !talkerFound) {
        speakerIndex_ = -1;
    }
    reloadRows();
}

// Has to run before the list is cleared, since it takes a picture of the old rows. The former
// picture is deleted before the new one is taken, as grab would otherwise include it. The effect
// and the animation are children of the label and go with it.
void RoomScreenViewController::fadeTableReload() {
    QWidget* viewport = tableView_->viewport();
    if (!tableView_->isVisible() || viewport->width() <= 0 || viewport->height() <= 0) {
        return;
    }
    // The rows as they were fade out over the new ones; a fade still running is replaced.
    delete reloadFade_.data();
    auto* before = new QLabel(viewport);
    before->setObjectName(QLatin1String(kReloadFadeKey));
    before->setPixmap(viewport->grab());
    before->setGeometry(viewport->rect());
    before->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* opacity = new QGraphicsOpacityEffect(before);
    before->setGraphicsEffect(opacity);
    before->show();
    auto* fade = new QPropertyAnimation(opacity, "opacity", before);
    fade->setObjectName(QLatin1String(kReloadFadeKey));
    fade->setDuration(kReloadFadeMilliseconds);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QAbstractAnimation::finished, before, &QObject::deleteLater);
    fade->start();
    reloadFade_ = before;
}

void RoomScreenViewController::reloadRows() {
    fadeTableReload();
    tableView_->clear();
    auto current = room();
    const QString owner = current ? current->owner() : QString();
    const bool talker = !speaker_.isNull() && speakerIndex_ >= 0 && speakerIndex_ < listUserName_.size();
    for (int row = 0; row < listUserName_.size(); ++row) {
        auto* item = new QListWidgetItem(listUserName_.at(row));
        item->setForeground(Qt::white);
        QSize size(tableView_->viewport()->width(), kRowHeight);
        // Talking outranks owning: an owner who talks gets the talker's colour. The row also grows
        // by half, so a height of 40 would become 60.
        if (speakerRows_.contains(row)) {
            item->setBackground(kTalkerColor);
            size.setHeight(int(kRowHeight * 1.5));
        } else if (listUserURL_.at(row) == owner) {
            item->setBackground(kOwnerColor);
        }
        item->setSizeHint(size);
        tableView_->addItem(item);
    }
    if (talker) {
        tableView_->scrollToItem(tableView_->item(speakerIndex_), QAbstractItemView::PositionAtTop);
    }
}

// Counts as talking only if the room's microphone started: a refusal leaves talking_ false and
// brings up the device message, and a later press tries again. Without a current room nothing
// happens.
void RoomScreenViewController::touchDown() {
    if (talking_) {
        return;
    }
    if (auto current = GlobalClass::sharedGlobalClass()->currentRoom()) {
        talking_ = current->startMicrophone(true);
        // The button may only be pressed with the microphone option on: a refusal is the device's.
        showMicrophoneProblem(!talking_);
    }
}

// Until the device works again, the button says why pressing it sends nothing.
void RoomScreenViewController::showMicrophoneProblem(bool shown) {
    // The button is redone on a change, but the text below is set each time, as the reason may
    // differ while the message stays up.
    if (shown != micProblemShown_) {
        micProblemShown_ = shown;
        updateTalkButton();
    }
    micProblem_->setText(deviceProblem_.isEmpty() ? QLatin1String(kNoMicrophoneUnknown)
                                                  : QString::fromLatin1(kNoMicrophoneMessage).arg(deviceProblem_));
    micProblem_->setVisible(shown);
}

// A member already talking goes on until they let go (disabling a held button would release it);
// otherwise the button waits while the room is over, while the microphone option is off and while
// others talk.
RoomScreenViewController::TalkWait RoomScreenViewController::talkWait() const {
    if (ended_) {
        return TalkWait::RoomEnded;
    }
    if (talking_) {
        return TalkWait::None;
    }
    const bool option = micAllowed_ && settingsView_ && settingsView_->isBtnEnabled(settingsView_->microphone());
    if (!option) {
        // A newcomer's microphone is off until the owner lets it in: the wait is the owner's answer.
        const auto current = room();
        const bool admitted = current && (current->isOwner() || current->isAuthorized());
        return admitted ? TalkWait::MicrophoneOff : TalkWait::NotAdmitted;
    }
    return speakers_.isEmpty() ? TalkWait::None : TalkWait::OthersTalking;
}

void RoomScreenViewController::updateTalkButton() {
    const TalkWait wait = talkWait();
    const bool wasEnabled = micBtn_->isEnabled();
    // The wait alone disables the button. With a device problem or the server away it can still be
    // pressed, which is how a press can find the microphone working again. RoomEnded and
    // NotAdmitted disable it without a title of their own.
    micBtn_->setEnabled(wait == TalkWait::None);
    // What keeps talking from going out comes first: the device, then the server, then the wait.
    const bool offline = offline_ && !micProblemShown_;
    QString title = QLatin1String(kTalkTitle);
    if (micProblemShown_) {
        title = QLatin1String(kNoMicrophoneTitle);
    } else if (offline) {
        title = Localizable::text(kReconnectingKey);
    } else if (wait == TalkWait::OthersTalking) {
        title = Localizable::text(kOthersTalkingKey);
    } else if (wait == TalkWait::MicrophoneOff) {
        title = Localizable::text(kMicrophoneOffKey);
    }
    micBtn_->setText(title);
    micBtn_->setProperty("noMicrophone", micProblemShown_);
    micBtn_->setProperty("offline", offline);
    micBtn_->setProperty("waiting", wait == TalkWait::OthersTalking || wait == TalkWait::MicrophoneOff);
    // Qt does not evaluate style sheet selectors again when a dynamic property changes, so the
    // button is unpolished and polished to pick up the new look.
    micBtn_->style()->unpolish(micBtn_);
    micBtn_->style()->polish(micBtn_);
    if (!wasEnabled && micBtn_->isEnabled()) {
        Q_EMIT talkButtonEnabled();
    }
}

// The talk button stays as it is otherwise: what is said while the server is away goes out when it
// is back, its last second at most.
void RoomScreenViewController::serverReachable(bool reachable) {
    offline_ = !reachable;
    connectionLost_->setVisible(offline_);
    updateTalkButton();
}

void RoomScreenViewController::touchUpInside() {
    stopTalking();
}

void RoomScreenViewController::stopTalking() {
    if (!talking_) {
        return;
    }
    // Cleared before the microphone is closed, so that a call coming back here returns at once and
    // updateTalkButton no longer sees a talking member.
    talking_ = false;
    if (auto current = GlobalClass::sharedGlobalClass()->currentRoom()) {
        current->startMicrophone(false);
    }
    // Others still talk: having let go, this member waits for them like everyone else.
    updateTalkButton();
}

// The flag is set before stopTalking, whose own updateTalkButton then already sees the new state.
// A member who is talking is cut off when the option goes.
void RoomScreenViewController::enableMic(bool enable) {
    micAllowed_ = enable;
    if (!enable) {
        stopTalking();
    }
    updateTalkButton();
}

// There is no way back: no method here clears ended_, and talkWait checks it first. The extra
// updateTalkButton is needed because stopTalking returns early when this member was not talking.
void RoomScreenViewController::endTalk() {
    ended_ = true;
    stopTalking();
    updateTalkButton();
}

// Asks the room to switch the option; the talk button follows when the room reports
// kPropertyMicrophone and enableMic runs.
void RoomScreenViewController::enableMicrophone() {
    if (auto current = room()) {
        current->setIsMicro(true);
    }
}

void RoomScreenViewController::disableMicrophone() {
    if (auto current = room()) {
        current->setIsMicro(false);
    }
}

void RoomScreenViewController::enableMicrophoneBtn() {
    if (settingsView_ && settingsView_->microphone()) {
        settingsView_->microphone()->setEnabled(true);
    }
}

void RoomScreenViewController::disableMicrophoneBtn() {
    if (settingsView_ && settingsView_->microphone()) {
        settingsView_->microphone()->setEnabled(false);
    }
}

void RoomScreenViewController::updatePropStatus(const RoomPropertiesThread& report) {
    // The panel learns first, because enableMic below leads to talkWait, which reads the
    // microphone option from the panel.
    if (settingsView_) {
        settingsView_->roomChangeProperty(report.prop(), report.status());
    }
    switch (report.prop()) {
    case RoomCallback::kPropertyAuthorized:
        if (report.status()) {
            // Runs from the event loop once this report has been handled, and is dropped if the
            // screen is gone by then.
            QTimer::singleShot(0, this, &RoomScreenViewController::enableMicrophone);
            WaitingView::stopViewWaiting(this);
        }
        break;
    case RoomCallback::kPropertyMicrophone:
        enableMic(report.status());
        break;
    default:
        break;
    }
}

void RoomScreenViewController::roomChangeProperty(int property, bool status) {
    updatePropStatus(RoomPropertiesThread(property, status));
}

// A null text means that there is no problem any more, and takes the message away. A new problem
// is stored, but shown at once only if a message is already up; otherwise it waits for a press
// that fails in touchDown.
void RoomScreenViewController::voiceDeviceProblem(const QString& problem) {
    if (settingsView_) {
        settingsView_->showDeviceProblem(problem);
    }
    deviceProblem_ = problem;
    if (problem.isNull() || micProblemShown_) {
        showMicrophoneProblem(!problem.isNull());
    }
}

void RoomScreenViewController::userAskToJoinRomm(const QString& memberAddress) {
    const QString user = GlobalClass::getUserNameFromURL(memberAddress);
    AlertView* alert = makeAlert(kAlertRequest, Localizable::text(kRequestTitleKey),
                                 Localizable::format(kRequestMessageKey, {user}),
                                 {Localizable::text(kYesKey), Localizable::text(kNoKey)});
    // A newcomer who asks twice has one open question: the older is dismissed and replaced under
    // the same address. That address is the link by which the answer finds its newcomer.
    if (QPointer<AlertView> previous = alertViewsAuthorizationMSG_.value(memberAddress)) {
        previous->dismissWithClickedButtonIndex(-1);
    }
    alertViewsAuthorizationMSG_.insert(memberAddress, alert);
    alert->showAlert();
}

void RoomScreenViewController::userJoinRoom() {
    getAllMembersReceiversAndUpdateTheTabList();
}

// With a null address, the report that names no member, no question matches and the list is just
// refreshed.
void RoomScreenViewController::userLeftRoom(const QString& memberAddress) {
    // A newcomer who gave up waiting: answering YES now would admit someone who is gone, and who
    // would later come back as a member without being asked.
    if (QPointer<AlertView> question = alertViewsAuthorizationMSG_.take(memberAddress)) {
        question->dismissWithClickedButtonIndex(-1);
    }
    getAllMembersReceiversAndUpdateTheTabList();
}

void RoomScreenViewController::userCloseRoom() {
    showRoomEnded(kAlertClosed, kDisconnectTitleKey, kDisconnectMessageKey);
}

void RoomScreenViewController::ownerHasGone() {
    // A joiner still waiting for the owner's answer waits no more.
    WaitingView::stopViewWaiting(this);
    showRoomEnded(kAlertOwnerGone, kOwnerGoneTitleKey, kOwnerGoneMessageKey);
}

// The alert has one button, so its answer is index 0, which releases the room and leaves. It is
// kept in closingView_, so that releaseRoom can dismiss it if another alert is answered first.
void RoomScreenViewController::showRoomEnded(int kind, const char* titleKey, const char* messageKey) {
    // The room is gone: nothing said now would reach anyone.
    endTalk();
    AlertView* alert =
        makeAlert(kind, Localizable::text(titleKey), Localizable::text(messageKey), {QLatin1String(kOK)});
    closingView_.append(alert);
    alert->showAlert();
}

void RoomScreenViewController::userRejectFromRoom(const QString& memberAddress) {
    auto current = room();
    // The refusal concerns this member: talking ends for good and the alert leads out of the room.
    // For someone else, the list is read again from the room.
    if (current && memberAddress == current->getCurrentUserURL()) {
        endTalk();
        AlertView* alert = makeAlert(kAlertRejected, Localizable::text(kRejectTitleKey),
                                     Localizable::text(kRejectMessageKey), {QLatin1String(kOK)});
        closingView_.append(alert);
        alert->showAlert();
        return;
    }
    getAllMembersReceiversAndUpdateTheTabList();
}

void RoomScreenViewController::ownerDoesNotAnswer() {
    WaitingView::stopViewWaiting(this);
    endTalk();
    AlertView* alert = makeAlert(kAlertNoAnswer, Localizable::text(kNoAnswerTitleKey),
                                 Localizable::text(kNoAnswerMessageKey), {QLatin1String(kOK)});
    closingView_.append(alert);
    alert->showAlert();
}

// Several members may talk at once: each start adds its talker, each end removes it, and the end
// of the last one (a null address) clears them all. The talk button waits while others talk, but a
// member already talking goes on until they let go (disabling a held button would release it).
void RoomScreenViewController::receivingData(bool receiving, const QString& talkerAddress) {
    if (!receiving && talkerAddress.isNull()) {
        speakers_.clear();
    } else if (!receiving) {
        speakers_.removeAll(talkerAddress);
    } else if (!speakers_.contains(talkerAddress)) {
        speakers_.append(talkerAddress);
    }
    // Example: A starts, B starts, A ends; speakers_ holds A, then A and B, then B, so receiving
    // is still true here and speaker_ is B, the earliest to start of those left. When B ends too,
    // the list is empty, speaker_ is null and the microphone control in the settings is enabled
    // again.
    receiving = !speakers_.isEmpty();
    speaker_ = receiving ? speakers_.first() : QString();
    if (receiving) {
        disableMicrophoneBtn();
    } else {
        enableMicrophoneBtn();
    }
    getAllMembersReceiversAndUpdateTheTabList();
    updateTalkButton();
}

// Rows can be removed by the owner alone, and not the owner's own. The range is checked before the
// address is read, so -1 is allowed as input.
bool RoomScreenViewController::canEditRow(int row) const {
    auto current = room();
    return current && current->isOwner() && row >= 0 && row < listUserURL_.size() &&
           listUserURL_.at(row) != current->getCurrentUserURL();
}

void RoomScreenViewController::commitEditingStyle(int style, int row) {
    // Checked again, since the menu ran its own event loop, in which the room may have gone or the
    // list become shorter.
    if (style != kDeleteEditingStyle || !canEditRow(row)) {
        return;
    }
    if (auto current = room()) {
        // The row goes when the refusal comes back from the room.
        current->rejectUser(listUserURL_.at(row));
    }
}

QList<AlertView*> RoomScreenViewController::authorizationAlerts() const {
    QList<AlertView*> open;
    for (const auto& alert : alertViewsAuthorizationMSG_) {
        if (alert) {
            open.append(alert.data());
        }
    }
    return open;
}

void RoomScreenViewController::alertViewClickedButtonAtIndex(AlertView* alert, int index) {
    LogSink::write(QLatin1String(kAlertDelegateLog));
    // Taken out before releaseRoom runs, so that this alert is not dismissed while it is being
    // answered.
    closingView_.removeAll(QPointer<AlertView>(alert));
    // key searches by value and returns a null address when the alert is not stored, as is the
    // case for the alerts other than join requests.
    const QString address = alertViewsAuthorizationMSG_.key(QPointer<AlertView>(alert));
    const bool request = alert && alert->kind() == kAlertRequest;
    switch (index) {
    case 0:
        if (request) {
            // An alert replaced or dismissed in the meantime is no longer stored: its answer is ignored.
            if (!address.isNull()) {
                alertViewsAuthorizationMSG_.remove(address);
                if (auto current = GlobalClass::sharedGlobalClass()->currentRoom()) {
                    current->addUser(address);
                }
            }
            return;
        }
        LogSink::write(QString::fromUtf8(kCase0Log));
        releaseRoom();
        leaveToPreviousScreen();
        return;
    case 1:
        LogSink::write(QLatin1String(kCase1Log));
        if (request && !address.isNull()) {
            alertViewsAuthorizationMSG_.remove(address);
            if (auto current = GlobalClass::sharedGlobalClass()->currentRoom()) {
                current->rejectUser(address);
            }
        }
        return;
    default:
        LogSink::write(QLatin1String(kDefaultLog));
        return;
    }
}

} // namespace sondrel
