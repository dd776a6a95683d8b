#pragma once

#include <QString>

namespace sondrel {

// Signing in to the servers in the form the settings choose: every person with the shared
// RepositoryLogin, or each person as themself (PersonalLogin) with the certificate login and no
// password, so that a refused personal login never becomes another one. Starts the middleware,
// asks the repository for a session so that a refused login is known before any room opens, and
// fills the session object; on failure the middleware is stopped again and the session left alone.
class SignIn {
public:
    static constexpr const char* kFailedMessage =
        "The servers did not accept the sign-in. Check the application's settings and the server.";
    static constexpr const char* kNoKeyMessage =
        "No login for %1 on this device. Its key is made with: sondrel --login-certificate %1";
    static constexpr const char* kRefusedMessage =
        "No login for %1 on this server. Its administrator adds the certificate of %2.";

    struct Outcome {
        bool signedIn = false;
        QString login;   // the middleware's login once signed in
        QString message; // for the screen
        QString reason;  // for the log
    };

    SignIn() = delete;

    // On the main thread: the login requests block it.
    static Outcome start(const QString& userName, const QString& deviceID);
};

} // namespace sondrel
