/*
 * Builds the sign-in form and takes a submitted name through a fixed chain: profile free, name
 * accepted, network reachable, services started, name stored, segue performed. The first step that
 * fails ends the chain with signInFinished(false); the full chain ends with signInFinished(true).
 * Whether the profile is in use is asked afresh when the view loads, when it appears and on
 * submit, so no stored flag has to be kept in step.
 */
#include "app/ui/LoginViewController.h"

#include "app/model/GlobalClass.h"
#include "app/model/SignIn.h"
#include "app/ui/AlertView.h"
#include "app/ui/AppColors.h"
#include "app/ui/AppImages.h"
#include "app/ui/ApplicationProfile.h"
#include "app/ui/ConnectivityProbe.h"
#include "app/ui/Localizable.h"
#include "app/ui/NameCheck.h"
#include "app/ui/Storyboard.h"
#include "app/ui/WaitingView.h"
#include "core/Tavmesh.h"
#include "platform/log/LogSink.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sondrel {

using tavmesh::platform::LogSink;

LoginViewController::LoginViewController(QWidget* parent)
    : ViewController(parent), loginEntry_(new QLineEdit(this)), submit_(new QPushButton(this)) {
    setObjectName(QStringLiteral("LoginViewController"));
}

void LoginViewController::viewDidLoad() {
    setTitle(QLatin1String(kTitle));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#LoginViewController { background: #2b3a4a; }"
                                 "QLabel#Brand { color: white; font-size: 30px; font-weight: bold; }"
                                 "QLineEdit { font-size: 18px; padding: 8px; border-radius: 6px; }"
                                 "QPushButton { font-size: 18px; padding: 10px; border-radius: 6px;"
                                 " background: #2e9e5b; color: white; }"
                                 "QLineEdit:disabled { background: #4a5a6a; }"
                                 "QPushButton:disabled { background: #4a5a6a; color: #a8b4c0; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 60, 36, 60);
    auto* icon = new QLabel(this);
    icon->setPixmap(AppImages::applicationIcon(96));
    icon->setAlignment(Qt::AlignCenter);
    auto* brand = new QLabel(QLatin1String(kTitle), this);
    brand->setObjectName(QStringLiteral("Brand"));
    brand->setAlignment(Qt::AlignCenter);
    loginEntry_->setPlaceholderText(QLatin1String(kNamePlaceholder));
    loginEntry_->setObjectName(QStringLiteral("loginEntry"));
    submit_->setText(QLatin1String(kSubmitTitle));
    submit_->setObjectName(QStringLiteral("loginSubmit"));
    layout->addStretch(1);
    layout->addWidget(icon);
    layout->addWidget(brand);
    layout->addSpacing(30);
    layout->addWidget(loginEntry_);
    layout->addSpacing(12);
    layout->addWidget(submit_);
    // Starts as refused because the field is empty, and an empty name does not pass the check.
    isStringOk_ = false;
    if (profileInUse()) {
        // Nothing of the profile is read: it is the other program's.
        auto* inUse = new QLabel(ApplicationProfile::inUseMessage(), this);
        inUse->setObjectName(QLatin1String(kProfileInUseName));
        inUse->setWordWrap(true);
        inUse->setAlignment(Qt::AlignCenter);
        inUse->setStyleSheet(QStringLiteral("color: #ffd27f; font-size: 15px;"));
        layout->addSpacing(16);
        layout->addWidget(inUse);
        loginEntry_->setEnabled(false);
        submit_->setEnabled(false);
    }
    layout->addStretch(2);

    // While the profile is in use the shared object is not even asked; the null name then counts
    // as empty and the field stays blank.
    const QString last = profileInUse() ? QString() : GlobalClass::sharedGlobalClass()->getLastUsernameFromHistory();
    if (!last.isEmpty()) {
        loginEntry_->setText(last);
        // Provisional only: loginSubmit sets the flag again from the text that is in the field by
        // then.
        isStringOk_ = true;
    }
    // textEdited fires for the user's edits but not for setText, so filling in the stored name
    // above never recolours the field, whatever the order of these lines.
    connect(loginEntry_, &QLineEdit::textEdited, this, &LoginViewController::loginEditTextListener);
    connect(loginEntry_, &QLineEdit::returnPressed, loginEntry_, &QLineEdit::clearFocus);
    connect(submit_, &QPushButton::clicked, this, &LoginViewController::loginSubmit);
}

bool LoginViewController::checkSytax(const QString& text) const {
    return NameCheck::checkSytax(text);
}

// Runs on each edit and shows the result as the field's colour. Deleting the last character counts
// as refused too, since an empty name fails the check.
void LoginViewController::loginEditTextListener() {
    isStringOk_ = checkSytax(loginEntry_->text());
    QPalette palette = loginEntry_->palette();
    const QColor background = isStringOk_ ? QColor(Qt::white) : AppColors::refusedField();
    palette.setColor(QPalette::Base, background);
    loginEntry_->setPalette(palette);
    // A style sheet takes precedence over the palette, and the screen's sheet already styles
    // QLineEdit, so the colour is also given as a rule on the field itself.
    loginEntry_->setStyleSheet(QStringLiteral("background: %1;").arg(background.name()));
}

bool LoginViewController::connectedToNetwork() {
    return ConnectivityProbe::connectedToNetwork(this);
}

void LoginViewController::showNameAlert() {
    // The message format gets the length limit as its one argument, "64", so the text follows the
    // constant if that changes.
    auto* alert = new AlertView(this, kAlertBadName, Localizable::text(kErrorTitleKey),
                                Localizable::format(kErrorMessageKey, {QString::number(NameCheck::kMaxLength)}),
                                {QLatin1String(kOK)});
    alert->showAlert();
    LogSink::write(QLatin1String(kIllegalCharactersLog));
}

bool LoginViewController::profileInUse() const {
    return ApplicationProfile::isInUse();
}

// The alert is shown from here rather than from viewDidLoad, so it comes up over a screen already
// displayed, and again each time the screen appears with the profile still in use.
void LoginViewController::viewDidAppear() {
    ViewController::viewDidAppear();
    if (profileInUse()) {
        showProfileInUseAlert();
    }
}

void LoginViewController::showProfileInUseAlert() {
    auto* alert = new AlertView(this, kAlertProfileInUse, QLatin1String(ApplicationProfile::kInUseTitle),
                                ApplicationProfile::inUseMessage(), {QLatin1String(kOK)});
    alert->showAlert();
}

// Each way out emits signInFinished exactly once, so a listener can count on one answer per
// submit. The checks run from local to remote: nothing is probed or started for a name that fails
// the syntax check.
void LoginViewController::loginSubmit() {
    // Ends the editing before any alert or waiting view comes up over the form.
    loginEntry_->clearFocus();
    if (profileInUse()) {
        showProfileInUseAlert();
        Q_EMIT signInFinished(false);
        return;
    }
    const QString name = loginEntry_->text();
    // A stored name is offered, but it becomes part of every member address: it is checked too.
    isStringOk_ = checkSytax(name);
    if (!isStringOk_) {
        showNameAlert();
        Q_EMIT signInFinished(false);
        return;
    }
    if (!connectedToNetwork()) {
        Q_EMIT signInFinished(false);
        return;
    }
    QString reason;
    QString message;
    // The reason goes to the log and the message to the alert; the screen stays as it is, ready
    // for another try.
    if (!initTavmeshServices(&reason, &message)) {
        LogSink::write(QString::fromLatin1(kSignInFailedLog).arg(reason));
        auto* alert = new AlertView(this, kAlertSignInFailed, Localizable::text(kErrorTitleKey), message,
                                    {QLatin1String(kOK)});
        alert->showAlert();
        Q_EMIT signInFinished(false);
        return;
    }
    // Stored only once the sign-in has succeeded, so a name the servers refused is not put in the
    // history from here.
    GlobalClass::sharedGlobalClass()->storeLastUsernameInHistoryWithString(name);
    performSegueWithIdentifier(QLatin1String(Storyboard::kLogToNavControler));
    // Emitted after the segue call has returned, so listeners run when the move to the next screen
    // has already been asked for.
    Q_EMIT signInFinished(true);
}

// Takes the name from the field, not from an argument, so the caller must have checked that text
// first. The waiting view brackets the whole attempt and is stopped on success and failure alike.
// Either pointer may be null; those given are filled whatever the outcome.
bool LoginViewController::initTavmeshServices(QString* reason, QString* message) {
    WaitingView::startViewWaitingWithSpiner(this, true, QString());
    const SignIn::Outcome outcome = SignIn::start(loginEntry_->text(), ApplicationProfile::deviceID());
    if (reason) {
        *reason = outcome.reason;
    }
    if (message) {
        *message = outcome.message;
    }
    // The repository address is read from the middleware instance only after a successful start.
    if (outcome.signedIn) {
        LogSink::write(QString::fromLatin1(kRepositoryLog).arg(tavmesh::Tavmesh::instance()->repository()));
    }
    WaitingView::stopViewWaiting(this);
    return outcome.signedIn;
}

} // namespace sondrel
