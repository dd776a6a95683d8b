/*
 * Takes a typed room name through two checks and on to the room screen. submitButton leads the
 * way: the syntax check comes first and costs no network access, then the connectivity probe, and
 * a failure of either ends the attempt with an alert and a log line. A name that passes both is
 * kept in roomName_ and added to the history, and prepareForSegue hands it to the room screen.
 */
#include "app/ui/CreateChannelViewController.h"

#include "app/model/GlobalClass.h"
#include "app/ui/AlertView.h"
#include "app/ui/ConnectivityProbe.h"
#include "app/ui/Localizable.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/NameCheck.h"
#include "app/ui/RoomScreenViewController.h"
#include "app/ui/Storyboard.h"
#include "platform/log/LogSink.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sondrel {

using tavmesh::platform::LogSink;

// The field and the button exist from construction on, so their accessors give real widgets before
// viewDidLoad has laid them out.
CreateChannelViewController::CreateChannelViewController(QWidget* parent)
    : ViewController(parent), channelNameField_(new QLineEdit(this)), submit_(new QPushButton(this)) {
    setObjectName(QStringLiteral("CreateChannelViewController"));
}

void CreateChannelViewController::viewDidLoad() {
    setTitle(QLatin1String(kTitle));
    setStyleSheet(QStringLiteral("QLineEdit { font-size: 18px; padding: 8px; }"
                                 "QPushButton { font-size: 18px; padding: 10px; border-radius: 6px;"
                                 " background: #2e9e5b; color: white; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 40, 30, 40);
    channelNameField_->setPlaceholderText(QLatin1String(kPlaceholder));
    channelNameField_->setObjectName(QStringLiteral("channelNameField"));
    submit_->setText(QLatin1String(kSubmitTitle));
    layout->addWidget(channelNameField_);
    layout->addSpacing(12);
    layout->addWidget(submit_);
    layout->addStretch(1);
    // Return only takes the focus from the field; the button is what submits.
    connect(channelNameField_, &QLineEdit::returnPressed, channelNameField_, &QLineEdit::clearFocus);
    connect(submit_, &QPushButton::clicked, this, &CreateChannelViewController::submitButton);
}

bool CreateChannelViewController::checkSytax(const QString& text) const {
    const bool ok = NameCheck::checkSytax(text);
    if (!ok) {
        LogSink::write(QLatin1String(kInvalidNameLog));
    }
    return ok;
}

bool CreateChannelViewController::connectedToNetwork() {
    return ConnectivityProbe::connectedToNetwork(this);
}

void CreateChannelViewController::submitButton() {
    // The text is read once, because the probe serves the event loop and the field could change
    // meanwhile: the name that was checked is the name that is used.
    const QString text = channelNameField_->text();
    if (!checkSytax(text)) {
        showNameAlert();
        return;
    }
    // The probe's own alert says what went wrong; the name was fine.
    if (!connectedToNetwork()) {
        LogSink::write(QLatin1String(kCreationProblemLog));
        return;
    }
    // This has to be set before the segue, since prepareForSegue passes roomName_ on.
    roomName_ = text;
    GlobalClass::sharedGlobalClass()->setRoomToHistory(roomName_);
    performSegueWithIdentifier(QLatin1String(Storyboard::kCreateToRoom));
}

void CreateChannelViewController::showNameAlert() {
    // The length limit is filled in from NameCheck, so the message names the same number as that
    // constant.
    auto* alert = new AlertView(this, kAlertBadName, Localizable::text(LoginViewController::kErrorTitleKey),
                                Localizable::format(LoginViewController::kErrorMessageKey,
                                                    {QString::number(NameCheck::kMaxLength)}),
                                {QLatin1String(LoginViewController::kOK)});
    alert->showAlert();
    LogSink::write(QLatin1String(LoginViewController::kIllegalCharactersLog));
    LogSink::write(QLatin1String(kCreationProblemLog));
}

void CreateChannelViewController::prepareForSegue(const QString& identifier, ViewController* destination) {
    if (identifier == QLatin1String(Storyboard::kCreateToRoom)) {
        // A destination of another type gives null here and gets no name.
        if (auto* room = qobject_cast<RoomScreenViewController*>(destination)) {
            room->setRoomName(roomName_);
        }
    }
}

} // namespace sondrel
