/*
 * Builds the room's side panel and passes clicks on to the current room. A click changes nothing
 * in the panel itself: the room's setter is called, and the picture and tag change when
 * roomChangeProperty is called with the outcome. Each button's tag property, 1 for on and 0 for
 * off, is the state that both the next click and isBtnEnabled read.
 */
#include "app/ui/SettingsViewController.h"

#include "app/model/GlobalClass.h"
#include "app/model/Room.h"
#include "app/model/RoomCallback.h"
#include "app/ui/AppImages.h"
#include "app/ui/RoomScreenViewController.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace sondrel {

namespace {

// May be null, in which case the toggle handlers ignore the click. The shared pointer keeps the
// room alive while its setter runs.
std::shared_ptr<Room> currentRoom() {
    return GlobalClass::sharedGlobalClass()->currentRoom();
}

// Asks for the opposite of what is shown: tag 0 gives true, tag 1 gives false. A second click
// before the room has answered asks for the same value again, not for the reverse.
bool askedValue(const QToolButton* sender) {
    return SettingsViewController::tagOf(sender) == 0;
}

} // namespace

SettingsViewController::SettingsViewController(QWidget* parent) : ViewController(parent) {
    setObjectName(QStringLiteral("SettingsViewController"));
    resize(kWidth, height());
}

QToolButton* SettingsViewController::makeToggle(const char* title, const QString& tooltip) {
    auto* button = new QToolButton(this);
    button->setIconSize(QSize(AppImages::kToggleSize, AppImages::kToggleSize));
    button->setText(QLatin1String(title));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    button->setProperty(kTagProperty, 0);
    return button;
}

void SettingsViewController::viewDidLoad() {
    setAutoFillBackground(true);
    // A QWidget subclass needs this attribute to paint a style sheet background. The sheet's first
    // rule finds the panel by the object name set in the constructor.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#SettingsViewController { background: #1b252f; }"
                                 "QToolButton#Exit { color: white; background: #b33a3a; border-radius: 6px;"
                                 " padding: 8px 2px; font-weight: bold; }"
                                 "QToolButton { color: white; font-size: 12px; }"
                                 "QLabel { color: #ff8a80; font-size: 10px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 8, 4, 8);
    layout->setSpacing(6);
    speaker_ = makeToggle(kSpeakerTitle, QStringLiteral("Speaker"));
    microphone_ = makeToggle(kMicrophoneTitle, QStringLiteral("Microphone"));
    bip_ = makeToggle(kBeepsTitle, QStringLiteral("Beeps"));
    proximity_ = makeToggle(kProximityTitle, QStringLiteral("Proximity"));
    prive_ = makeToggle(kPrivateTitle, QStringLiteral("Private room"));
    // Rows follow the room's property codes, from 0 for private to 4 for proximity, and buttons
    // below must keep the same order. A report of code 2 thus reaches the microphone toggle. The
    // order on screen is set separately by the layout loop.
    const char* pictures[5][2] = {{"btn_lock_on.png", "btn_lock_off.png"},
                                  {"btn_spk_on.png", "btn_spk_off.png"},
                                  {"btn_mic_on.png", "btn_mic_off.png"},
                                  {"btn_bip_on.png", "btn_bip_off.png"},
                                  {"btn_prox_on1.png", "btn_prox_off1.png"}};
    QToolButton* buttons[5] = {prive_, speaker_, microphone_, bip_, proximity_};
    for (int code = 0; code < 5; ++code) {
        toggles_[code] = Toggle{buttons[code], AppImages::named(QLatin1String(pictures[code][0])),
                                AppImages::named(QLatin1String(pictures[code][1]))};
        setToggle(toggles_[code], false);
    }
    for (QToolButton* button : {speaker_, microphone_, bip_, proximity_, prive_}) {
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    deviceProblem_ = new QLabel(this);
    deviceProblem_->setWordWrap(true);
    deviceProblem_->setAlignment(Qt::AlignCenter);
    deviceProblem_->hide();
    layout->addWidget(deviceProblem_);
    layout->addStretch(1);
    exit_ = new QToolButton(this);
    exit_->setObjectName(QStringLiteral("Exit"));
    exit_->setText(QLatin1String(kExitTitle));
    exit_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(exit_);

    // The buttons are not checkable, so a click by itself leaves their look and tag alone.
    connect(speaker_, &QToolButton::clicked, this, [this] { isSpeaker(speaker_); });
    connect(microphone_, &QToolButton::clicked, this, [this] { isMicro(microphone_); });
    connect(bip_, &QToolButton::clicked, this, [this] { isBip(bip_); });
    connect(proximity_, &QToolButton::clicked, this, [this] { isProx(proximity_); });
    connect(prive_, &QToolButton::clicked, this, [this] { isPrivate(prive_); });
    connect(exit_, &QToolButton::clicked, this, &SettingsViewController::Exit);
}

void SettingsViewController::setDelegate(RoomScreenViewController* roomView) {
    roomView_ = roomView;
}

void SettingsViewController::isSpeaker(QToolButton* sender) {
    if (auto room = currentRoom()) {
        room->setIsSpeaker(askedValue(sender));
    }
}

void SettingsViewController::isMicro(QToolButton* sender) {
    if (auto room = currentRoom()) {
        room->setIsMicro(askedValue(sender));
    }
}

void SettingsViewController::isBip(QToolButton* sender) {
    if (auto room = currentRoom()) {
        room->setIsBip(askedValue(sender));
    }
}

void SettingsViewController::isProx(QToolButton* sender) {
    if (auto room = currentRoom()) {
        room->setIsProximity(askedValue(sender));
    }
}

void SettingsViewController::isPrivate(QToolButton* sender) {
    if (auto room = currentRoom()) {
        room->setIsPrivate(askedValue(sender));
    }
}

void SettingsViewController::Exit() {
    // roomView_ is a QPointer and turns null when the room screen is destroyed.
    if (roomView_) {
        roomView_->backButton();
    }
}

int SettingsViewController::tagOf(const QToolButton* button) {
    // A button without the property also reads as 0, because an invalid QVariant converts to 0.
    return button ? button->property(kTagProperty).toInt() : 0;
}

bool SettingsViewController::isBtnEnabled(const QToolButton* button) const {
    return tagOf(button) == 1;
}

// Tag and picture change together here, so what the user sees matches what the next click will ask
// for.
void SettingsViewController::setToggle(const Toggle& toggle, bool on) {
    if (!toggle.button) {
        return;
    }
    toggle.button->setProperty(kTagProperty, on ? 1 : 0);
    toggle.button->setIcon(QIcon(on ? toggle.on : toggle.off));
}

void SettingsViewController::roomChangeProperty(int property, bool status) {
    // The code is used as an index into toggles_, so anything outside 0 to 4 must stop here.
    if (property < RoomCallback::kPropertyPrivate || property > RoomCallback::kPropertyProximity) {
        return;
    }
    // toggles_ is filled by viewDidLoad; before that its buttons are null and setToggle would drop
    // the report.
    loadViewIfNeeded();
    setToggle(toggles_[property], status);
}

void SettingsViewController::showDeviceProblem(const QString& problem) {
    loadViewIfNeeded();
    // The label shows a fixed text and the tooltip holds the details. The test below is isNull, so
    // an empty but non-null string still shows the notice.
    deviceProblem_->setText(QLatin1String(kDeviceProblemText));
    deviceProblem_->setToolTip(problem);
    deviceProblem_->setVisible(!problem.isNull());
}

} // namespace sondrel
