// The login steps of AuthenticationManager: the password login, the certificate login and the
// handling of their replies.
#include "core/AuthenticationManager.h"
#include "core/SecurityManager.h"

#include <QRandomGenerator>
#include <optional>
#include <type_traits>

namespace tavmesh {

namespace {

constexpr auto kChallengeFunction =
    "-[AuthenticationManager(private) replyToAuthenticationChallenge:forAuthentication:andMessage:]";
constexpr auto kReplyFunction = "-[AuthenticationManager(private) processRespMessage:forRequestMessage:]";
// Nonce, challenge and service URL in that order: nonce 7, challenge "abc" and URL "u" give
// "7#abc#u".
constexpr auto kAnswerFormat = "%1#%2#%3";
constexpr auto kNoPrivateKey = "Error getting private key for user %1";
constexpr auto kNoSignature = "Error signing challenge for user %1";
constexpr auto kAuthenticationError = "Authentication error: %1";

// Lets parameterText work whether a payload comes as a plain or an optional string; a missing one
// becomes a null string.
template <typename T> QString textOf(const T& value) {
    if constexpr (std::is_same_v<T, std::optional<QString>>) {
        return value ? *value : QString();
    } else {
        return value;
    }
}

int parameterCount(const NetworkMessage& message) {
    return int(message.getParameterCount());
}

QString parameterText(const NetworkMessage& message, int index) {
    return textOf(message.getPayloadWithIndex(index));
}

// Each request gets a new id, even when a message object is used again, because replies are
// matched to their login by that id.
void prepareRequest(NetworkMessage& message, const char* operation) {
    message.setMsgID(ServletConnection::getNewMsgID());
    message.setMsgOperation(QString::fromLatin1(operation));
    message.setMsgType(QString::fromLatin1(kMsgTypeRequest));
}

} // namespace

void AuthenticationManager::authenticateUsingPassword(const QString& loginId, const MessagePtr& message) {
    if (loginId.isEmpty() || !stateOf(loginId)) {
        return;
    }
    const QString password = userPassword();
    // Without a password nothing is sent, and the login ends as failed.
    if (password.isEmpty() || !message) {
        setState(loginId, kStateFailed);
        return;
    }
    // In a fallback this object may still hold the certificate request, whose operation and
    // payload must not go out with the password request.
    message->clear();
    prepareRequest(*message, kStartSessionLogin);
    message->addPayload(userLogin(), QString::fromLatin1(kUserIdKey));
    message->addPayload(password, QString::fromLatin1(kPasswordKey));
    // Id and state are set before sending because processRespMessage finds the login by the one
    // and chooses its branch by the other.
    recordMessage(message->msgID(), loginId);
    setState(loginId, kStatePasswordSent);
    // The reply replaces the request in the same object; it belongs to this login only when it
    // carries the request's id.
    const bool replied = sendRequest(message, serviceOf(loginId), message);
    processRespMessage(replied ? message : nullptr, message, message);
}

// Leaves the state at kStateCreated, by which processRespMessage knows that the reply to this
// request is a challenge. With an empty user name nothing is sent and the login ends without an
// id.
void AuthenticationManager::authenticateUsingCertificate(const QString& loginId, const MessagePtr& message) {
    if (loginId.isEmpty() || !stateOf(loginId) || !message) {
        return;
    }
    const QString user = userLogin();
    if (user.isEmpty()) {
        return;
    }
    message->clear();
    prepareRequest(*message, kCertificateStartSessionLogin);
    message->addPayload(user);
    recordMessage(message->msgID(), loginId);
    // A separate reply object keeps the request's id intact for the look-up in processRespMessage.
    const MessagePtr reply = createMessage();
    const bool replied = sendRequest(message, serviceOf(loginId), reply);
    processRespMessage(replied ? reply : nullptr, message, message);
}

// Second half of the certificate login: signs the challenge with the user's private key and sends
// it back. Without a key or a signature it turns to the password login at once.
void AuthenticationManager::replyToAuthenticationChallenge(const QString& challenge, const QString& loginId,
                                                           const MessagePtr& callerMessage) {
    const QString user = userLogin();
    const QString serviceURL = serviceOf(loginId);
    // The cast makes the nonce signed, so the answer may begin with a minus sign: 4294967295
    // becomes "-1".
    const qint32 nonce = qint32(QRandomGenerator::system()->generate());
    // One pass over the format: a challenge holding "%2" must not be expanded.
    const QString answer =
        QString::fromLatin1(kAnswerFormat).arg(QString::number(nonce), challenge, serviceURL);

    const std::shared_ptr<SecurityManager> security = SecurityManager::instance();
    const SecurityManager::EvpPkey key = security->getPrivateKeyFromUser(user);
    if (!key) {
        log()->errorMessage(QString::fromLatin1(kNoPrivateKey).arg(user), kChallengeFunction);
        authenticateUsingPassword(loginId, callerMessage);
        return;
    }
    // The signature covers the hash text of the whole answer, the same form verifyChallenge
    // checks.
    const QString signature = security->signString(security->hashOfString(answer), key);
    if (signature.isEmpty()) {
        log()->errorMessage(QString::fromLatin1(kNoSignature).arg(user), kChallengeFunction);
        authenticateUsingPassword(loginId, callerMessage);
        return;
    }
    const MessagePtr request = createMessage();
    prepareRequest(*request, kCertificateEndSessionLogin);
    // The payloads carry no names here, so their order matters: the answer first, then its
    // signature.
    request->addPayload(answer);
    request->addPayload(signature);
    recordMessage(request->msgID(), loginId);
    // Must change before the reply is handled: in kStateCreated the enciphered id would be taken
    // for another challenge and answered again.
    setState(loginId, kStateCertificateAnswerSent);
    const MessagePtr reply = createMessage();
    const bool replied = sendRequest(request, serviceURL, reply);
    // The request is this step's own XML message, so the caller's message is passed along
    // separately for a fallback.
    processRespMessage(replied ? reply : nullptr, request, callerMessage);
}

// The server sends the session id enciphered for the user's key. A missing key and an id that
// deciphers to nothing are treated alike: nothing is cached and the password login is tried.
void AuthenticationManager::finishCertificateAuthentication(const QString& encipheredId,
                                                            const QString& loginId,
                                                            const MessagePtr& callerMessage) {
    const std::shared_ptr<SecurityManager> security = SecurityManager::instance();
    const SecurityManager::EvpPkey key = security->getPrivateKeyFromUser(userLogin());
    const QString sessionId = key ? security->decryptString(encipheredId, key) : QString();
    if (sessionId.isEmpty()) {
        authenticateUsingPassword(loginId, callerMessage);
        return;
    }
    {
        // The thread running the login already holds this lock, which works because it is
        // recursive. The URL comes from the login's record, so this must run before
        // deleteAuthenticationSession.
        std::lock_guard lock(sessionIDsMutex_);
        sessionIDs.insert(serviceOf(loginId), sessionId);
    }
    setState(loginId, kStateDone);
}

void AuthenticationManager::finishPasswordAuthentication(const QString& sessionId, const QString& loginId) {
    {
        std::lock_guard lock(sessionIDsMutex_);
        sessionIDs.insert(serviceOf(loginId), sessionId);
    }
    setState(loginId, kStateDone);
}

// Chooses the next step from the login's state. The steps call each other through here, nested at
// most as start, answer, password; it ends because a password login never falls back to another
// step.
void AuthenticationManager::processRespMessage(const MessagePtr& reply, const MessagePtr& request,
                                               const MessagePtr& callerMessage) {
    if (!request) {
        return;
    }
    if (!reply) {
        processFailureRequestMessage(request, callerMessage);
        return;
    }
    // Taken as a copy before any step runs, since request may be the caller's message, which a
    // password fallback clears. In a password login the object already holds the reply, so a
    // foreign id finds no login and the reply is dropped.
    const QString loginId = loginOfMessage(request->msgID());
    const std::optional<int> state = loginId.isEmpty() ? std::nullopt : stateOf(loginId);
    if (!state) {
        return;
    }
    const int count = parameterCount(*reply);
    const QString first = count > 0 ? parameterText(*reply, 0) : QString();
    // An empty id or challenge is no answer: cached, an empty id would never be replaced.
    const bool good = count == 1 && !first.isEmpty() && reply->msgType() != QLatin1String(kMsgTypeException);
    switch (*state) {
    case kStatePasswordSent:
        if (good) {
            finishPasswordAuthentication(first, loginId);
        } else {
            setState(loginId, kStateFailed);
        }
        break;
    case kStateCreated:
        if (good) {
            replyToAuthenticationChallenge(first, loginId, callerMessage);
        } else {
            authenticateUsingPassword(loginId, callerMessage);
        }
        break;
    case kStateCertificateAnswerSent:
        if (good) {
            finishCertificateAuthentication(first, loginId, callerMessage);
        } else {
            log()->errorMessage(QString::fromLatin1(kAuthenticationError).arg(first), kReplyFunction);
            authenticateUsingPassword(loginId, callerMessage);
        }
        break;
    // A login already done or failed is left as it is.
    default:
        break;
    }
}

// Handles a request that got no reply with the same choices as a bad reply: a password login
// fails, while either certificate step goes on to the password login.
void AuthenticationManager::processFailureRequestMessage(const MessagePtr& request,
                                                         const MessagePtr& callerMessage) {
    const QString loginId = loginOfMessage(request->msgID());
    const std::optional<int> state = loginId.isEmpty() ? std::nullopt : stateOf(loginId);
    if (!state) {
        return;
    }
    if (*state == kStatePasswordSent) {
        setState(loginId, kStateFailed);
    } else if (*state == kStateCreated || *state == kStateCertificateAnswerSent) {
        authenticateUsingPassword(loginId, callerMessage);
    }
}

} // namespace tavmesh
