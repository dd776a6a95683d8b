/*
 * Answers requests for a session id from a cache keyed by service URL, and on a miss drives a
 * whole login on the calling thread. A login is a record under a generated login id: its state and
 * URL in two tables, and in a third the ids of the messages sent for it. The login steps return
 * nothing; they move the state on and, on success, write the cache, where the result is read. The
 * session-id lock is the outer one: a thread holding it may take the state, message, name or
 * password lock, and none of these is held here while another lock is taken.
 */
#include "core/AuthenticationManager.h"

#include "core/FacadeService.h"
#include "core/NetworkMessageXml.h"
#include "core/SecurityManager.h"

#include <QStringList>

namespace tavmesh {

namespace {

constexpr auto kGetSessionFunction = "-[AuthenticationManager getSessionIDForService:withMessage:]";

} // namespace

std::shared_ptr<AuthenticationManager> AuthenticationManager::instance() {
    static std::recursive_mutex classMutex;
    static std::shared_ptr<AuthenticationManager> shared;
    std::lock_guard lock(classMutex);
    // Check and creation share one lock, so concurrent first callers get the same object.
    if (!shared) {
        shared = std::make_shared<AuthenticationManager>();
    }
    return shared;
}

std::shared_ptr<AuthenticationManager> AuthenticationManager::fromFacade() {
    return facadeService<AuthenticationManager>(&Tavmesh::authenticationManager);
}

AuthenticationManager::AuthenticationManager()
    : ServletConnection(QString(), QStringLiteral("AuthenticationManager")) {}

QString AuthenticationManager::getSessionIDForService(const QString& serviceURL) {
    return getSessionIDForService(serviceURL, createMessage());
}

QString AuthenticationManager::getSessionIDForService(const QString& serviceURL, const MessagePtr& message) {
    // Held across the whole login: logins run one at a time in the process. Recursive, so that a
    // callback served by this thread's run loop during a login may ask for an id too.
    std::lock_guard lock(sessionIDsMutex_);
    // Sorted because QHash keys come in no fixed order; only the URLs are logged, not the ids.
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        QStringList urls = sessionIDs.keys();
        urls.sort();
        log()->debugMessage(QStringLiteral("Session ids held for: %1").arg(urls.join(QStringLiteral(", "))),
                            kGetSessionFunction);
    }
    // The cache is looked up before the arguments are checked, so a held id is returned even when
    // message is null.
    const auto cached = sessionIDs.constFind(serviceURL);
    if (cached != sessionIDs.constEnd()) {
        return cached.value();
    }
    if (serviceURL.isEmpty() || !message) {
        return QString();
    }
    // The record must exist before a step runs: the steps give up on a login id that has no state.
    const QString loginId = createAuthenticationSessionWithService(serviceURL);
    if (useCertificate()) {
        authenticateUsingCertificate(loginId, message);
    } else {
        authenticateUsingPassword(loginId, message);
    }
    deleteAuthenticationSession(loginId);
    // Read from the cache because the steps report no result; a failed login left no entry, which
    // gives a null string.
    return sessionIDs.value(serviceURL);
}

// The next request for the URL then finds no entry and logs in again. Waits while another thread's
// login is running.
void AuthenticationManager::forgetSessionIDForService(const QString& serviceURL, const QString& sessionID) {
    std::lock_guard lock(sessionIDsMutex_);
    // A newer id, from a login made since the refused one was handed out, is kept.
    const auto held = sessionIDs.constFind(serviceURL);
    if (held != sessionIDs.constEnd() && held.value() == sessionID) {
        sessionIDs.erase(held);
    }
}

QString AuthenticationManager::userLogin() const {
    std::lock_guard lock(userLoginMutex_);
    return userLogin_;
}

void AuthenticationManager::setUserLogin(const QString& userLogin) {
    {
        std::lock_guard lock(userLoginMutex_);
        // A first name always differs, even an empty one.
        if (!userLogin_.isNull() && !userLogin.isNull() && userLogin_ == userLogin) {
            return;
        }
        userLogin_ = userLogin;
    }
    // Taken only after the name lock is released: a login holds the session-id lock while it calls
    // userLogin(), so holding both here could deadlock.
    std::lock_guard lock(sessionIDsMutex_);
    sessionIDs.clear();
}

QString AuthenticationManager::userPassword() const {
    std::lock_guard lock(userPasswordMutex_);
    return userPassword_;
}

// Ids already cached stay valid here; the new password is read when the next password login
// starts.
void AuthenticationManager::setUserPassword(const QString& userPassword) {
    std::lock_guard lock(userPasswordMutex_);
    userPassword_ = userPassword;
}

bool AuthenticationManager::useCertificate() const {
    return useCertificate_.load();
}

void AuthenticationManager::setUseCertificate(bool useCertificate) {
    useCertificate_.store(useCertificate);
}

std::shared_ptr<NetworkMessage> AuthenticationManager::createMessage() const {
    return std::make_shared<NetworkMessageXml>();
}

QString AuthenticationManager::generateChallenge(const QString&) const {
    return QString::fromLatin1(kPlaceholderChallenge);
}

QString AuthenticationManager::resolveChallenge(const QString&) const {
    return QString::fromLatin1(kPlaceholderChallenge);
}

// Here challenge must be the complete text that was signed, which for the certificate login is its
// answer "nonce#challenge#URL" and not the server's challenge alone.
bool AuthenticationManager::verifyChallenge(const QString& challenge, const QString& response,
                                            const QString& user) const {
    if (challenge.isEmpty() || response.isEmpty() || user.isEmpty()) {
        return false;
    }
    const std::shared_ptr<SecurityManager> security = SecurityManager::instance();
    const SecurityManager::X509Ptr certificate = security->getCertificateFromUser(user);
    if (!certificate) {
        return false;
    }
    // The certificate login signs the Base64 SHA-1 text of what it answers.
    const QString hash = security->hashOfString(challenge);
    return !hash.isEmpty() && security->verifySignatureOnString(response, certificate, hash);
}

// The counter is atomic, so each call takes its own number: AUTHID_0, then AUTHID_1.
QString AuthenticationManager::authId() {
    return QString::fromLatin1(kLoginIdFormat).arg(authID.fetch_add(1));
}

QString AuthenticationManager::createAuthenticationSessionWithService(const QString& serviceURL) {
    const QString loginId = authId();
    // Both entries go in under one lock, so no other thread sees a state without its URL.
    std::lock_guard lock(authStateMutex_);
    authState.insert(loginId, kStateCreated);
    services.insert(loginId, serviceURL);
    return loginId;
}

void AuthenticationManager::deleteAuthenticationSession(const QString& loginId) {
    {
        std::lock_guard lock(authStateMutex_);
        authState.remove(loginId);
        services.remove(loginId);
    }
    std::lock_guard lock(currentMessageMutex_);
    // Searched by value because one login can own several message ids: a certificate login that
    // falls back late has three, for its start, its answer and the password request.
    currentMessage.removeIf([&loginId](const auto& entry) { return entry.value() == loginId; });
}

// An unknown login needs its own answer, since 0 is a real state (kStateDone).
std::optional<int> AuthenticationManager::stateOf(const QString& loginId) const {
    std::lock_guard lock(authStateMutex_);
    const auto found = authState.constFind(loginId);
    if (found == authState.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

void AuthenticationManager::setState(const QString& loginId, int state) {
    std::lock_guard lock(authStateMutex_);
    // Only a known login is updated, so a late call cannot bring back a deleted record.
    if (authState.contains(loginId)) {
        authState.insert(loginId, state);
    }
}

QString AuthenticationManager::serviceOf(const QString& loginId) const {
    std::lock_guard lock(authStateMutex_);
    return services.value(loginId);
}

QString AuthenticationManager::loginOfMessage(const QString& messageId) const {
    std::lock_guard lock(currentMessageMutex_);
    return currentMessage.value(messageId);
}

void AuthenticationManager::recordMessage(const QString& messageId, const QString& loginId) {
    std::lock_guard lock(currentMessageMutex_);
    currentMessage.insert(messageId, loginId);
}

bool AuthenticationManager::hasSessionIDForService(const QString& serviceURL) const {
    std::lock_guard lock(sessionIDsMutex_);
    return sessionIDs.contains(serviceURL);
}

// A sum of table entries: a password login waiting for its reply counts 3, one each for state, URL
// and message. The two locks are taken in turn, so the sum is no single snapshot while logins run.
int AuthenticationManager::pendingLoginCount() const {
    int count = 0;
    {
        std::lock_guard lock(authStateMutex_);
        count += int(authState.size() + services.size());
    }
    std::lock_guard lock(currentMessageMutex_);
    return count + int(currentMessage.size());
}

} // namespace tavmesh
