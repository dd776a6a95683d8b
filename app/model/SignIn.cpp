/*
 * Turns a user name and a device id into a running middleware with a proven login. The settings
 * decide between the shared login and one derived from the name; the middleware then starts, and a
 * session id from the repository is the proof that the login was accepted. The shared session
 * object is filled after that proof, so a failed attempt leaves it as it was.
 */
#include "app/model/SignIn.h"

#include "app/model/AppSettings.h"
#include "app/model/GlobalClass.h"
#include "app/model/PersonalLogin.h"
#include "core/AuthenticationManager.h"
#include "core/Tavmesh.h"

namespace sondrel {

SignIn::Outcome SignIn::start(const QString& userName, const QString& deviceID) {
    Outcome outcome;
    outcome.message = QLatin1String(kFailedMessage);
    // A failed load leaves its cause in the reason; the message stays the general one set above.
    const std::optional<AppSettings> settings = AppSettings::load(&outcome.reason);
    if (!settings) {
        return outcome;
    }
    const bool personal = !settings->sharedLogin();
    QString login = settings->repositoryLogin;
    QString password = settings->repositoryPassword;
    if (personal) {
        login = PersonalLogin::loginOf(userName, settings->mailDomain);
        if (login.isNull()) {
            outcome.reason = QStringLiteral("the name makes no login");
            return outcome;
        }
        // Checked before the middleware starts, so this exit has nothing to stop.
        if (!PersonalLogin::hasKey(login)) {
            outcome.message = QString::fromLatin1(kNoKeyMessage).arg(userName);
            outcome.reason = QStringLiteral("no key for %1 in this profile's key store").arg(login);
            return outcome;
        }
        // Empty, not absent: the middleware starts, and a refused certificate login has no
        // password login to fall back to.
        password = QString::fromLatin1("");
    }
    const auto tavmesh = tavmesh::Tavmesh::instance();
    const bool started = tavmesh && tavmesh->startWithLogin(login, password, deviceID);
    QString sessionID;
    if (started) {
        // The manager outlives a stop: its method is set at every sign-in, before any login.
        if (const auto authentication = tavmesh::AuthenticationManager::fromFacade()) {
            authentication->setUseCertificate(personal);
            sessionID = authentication->getSessionIDForService(tavmesh->repository());
        }
    }
    // An empty session id counts as a refusal even though the start itself succeeded.
    if (!started || sessionID.isEmpty()) {
        if (started && personal) {
            outcome.message = QString::fromLatin1(kRefusedMessage).arg(userName, login);
        }
        outcome.reason = started ? QStringLiteral("no session at the repository for %1").arg(login)
                                 : QStringLiteral("the start failed");
        // Also reached when the start failed, so the next attempt begins from a stopped
        // middleware.
        tavmesh::Tavmesh::stop();
        return outcome;
    }
    const auto session = GlobalClass::sharedGlobalClass();
    session->setUserName(userName);
    session->setDeviceID(deviceID);
    session->setMailDomain(settings->mailDomain);
    // Comes after the names and the mail domain are set.
    session->initManagers();
    outcome.signedIn = true;
    outcome.login = login;
    outcome.message.clear();
    return outcome;
}

} // namespace sondrel
