#pragma once

#include "app/ui/ViewController.h"

class QLineEdit;
class QPushButton;

namespace sondrel {

// The sign-in screen: checks the chosen name, probes the connection, starts the middleware and
// fills the session object, then leads to the menu.
class LoginViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr const char* kErrorTitleKey = "av.error.title";
    static constexpr const char* kErrorMessageKey = "av.error.msg.inputText";
    static constexpr const char* kOK = "OK";
    static constexpr const char* kIllegalCharactersLog = "This string contains illegal characters";
    static constexpr const char* kRepositoryLog = "the repository address is : %1";
    static constexpr const char* kSignInFailedLog = "[ERROR] - The sign-in failed: %1";
    static constexpr const char* kTitle = "Sondrel";
    static constexpr const char* kNamePlaceholder = "Your name";
    static constexpr const char* kSubmitTitle = "Sign in";

    static constexpr const char* kProfileInUseName = "profileInUse";

    enum AlertKind { kAlertBadName = 1, kAlertSignInFailed = 2, kAlertProfileInUse = 3 };

    explicit LoginViewController(QWidget* parent = nullptr);

    bool checkSytax(const QString& text) const;
    bool isStringOk() const { return isStringOk_; }
    QLineEdit* loginEntry() const { return loginEntry_; }
    QPushButton* submitButton() const { return submit_; }

    void loginEditTextListener();
    void loginSubmit();
    bool connectedToNetwork();
    // Signs in with the typed name (SignIn); false, with the reason for the log and the message for
    // the screen, when the servers refuse it, and the session object is left as it was.
    bool initTavmeshServices(QString* reason, QString* message = nullptr);
    // Another program has this profile: the screen says so, and this one does not sign in.
    bool profileInUse() const;

    void viewDidAppear() override;

Q_SIGNALS:
    void signInFinished(bool signedIn);

protected:
    void viewDidLoad() override;

private:
    void showNameAlert();
    void showProfileInUseAlert();

    QLineEdit* loginEntry_;
    QPushButton* submit_;
    bool isStringOk_ = false;
};

} // namespace sondrel
