#pragma once

#include "core/NetworkMessage.h"
#include "core/ServletConnection.h"
#include "core/services/AuthenticationManagerBase.h"

#include <QHash>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

// Logs the middleware in to its servers and keeps one session id per service URL. A caller that
// finds no id for a URL blocks while the manager logs in there (password login, or the certificate
// login with its fallback to the password login when certificates are enabled).
class AuthenticationManager : public ServletConnection, public AuthenticationManagerBase {
public:
    static constexpr const char* kStartSessionLogin = "StartSessionLogin";
    static constexpr const char* kCertificateStartSessionLogin = "CertificateStartSessionLogin";
    static constexpr const char* kCertificateEndSessionLogin = "CertificateEndSessionLogin";
    static constexpr const char* kUserIdKey = "userID";
    static constexpr const char* kPasswordKey = "passwd";
    static constexpr const char* kLoginIdFormat = "AUTHID_%1";
    static constexpr const char* kPlaceholderChallenge = "xxx";

    // States of a login under way.
    static constexpr int kStateCreated = 1;
    static constexpr int kStatePasswordSent = 3;
    static constexpr int kStateCertificateAnswerSent = 2;
    static constexpr int kStateDone = 0;
    static constexpr int kStateFailed = -1;

    // The shared manager, made on the first call and kept for the life of the process.
    static std::shared_ptr<AuthenticationManager> instance();
    // The facade's authentication manager as this class; nothing when the facade gives none, or
    // one of another class.
    static std::shared_ptr<AuthenticationManager> fromFacade();

    AuthenticationManager();

    // The cached id for the URL, else a login there with a new XML message; null when none.
    QString getSessionIDForService(const QString& serviceURL) override;
    // The same with the caller's message as the login request: its class chooses the encoding.
    QString getSessionIDForService(const QString& serviceURL,
                                   const std::shared_ptr<NetworkMessage>& message) override;

    void forgetSessionIDForService(const QString& serviceURL, const QString& sessionID) override;

    QString userLogin() const override;
    // A name other than the held one empties the cache of session ids.
    void setUserLogin(const QString& userLogin) override;
    QString userPassword() const;
    void setUserPassword(const QString& userPassword) override;
    bool useCertificate() const;
    void setUseCertificate(bool useCertificate);

    // A new, empty message in the form of this manager (XML).
    std::shared_ptr<NetworkMessage> createMessage() const;

    QString generateChallenge(const QString& text) const;
    QString resolveChallenge(const QString& challenge) const;
    // True only when response is the signature the certificate login makes over challenge with the
    // private key of the user's stored certificate.
    bool verifyChallenge(const QString& challenge, const QString& response, const QString& user) const;

protected:
    using MessagePtr = std::shared_ptr<NetworkMessage>;

    // The login steps. callerMessage is the message the caller of getSessionIDForService gave: every
    // fallback to the password login is made with it, so that it keeps the caller's form.
    QString authId();
    QString createAuthenticationSessionWithService(const QString& serviceURL);
    void deleteAuthenticationSession(const QString& loginId);
    void authenticateUsingPassword(const QString& loginId, const MessagePtr& message);
    void authenticateUsingCertificate(const QString& loginId, const MessagePtr& message);
    void replyToAuthenticationChallenge(const QString& challenge, const QString& loginId,
                                        const MessagePtr& callerMessage);
    void finishCertificateAuthentication(const QString& encipheredId, const QString& loginId,
                                         const MessagePtr& callerMessage);
    void finishPasswordAuthentication(const QString& sessionId, const QString& loginId);
    void processRespMessage(const MessagePtr& reply, const MessagePtr& request,
                            const MessagePtr& callerMessage);
    void processFailureRequestMessage(const MessagePtr& request, const MessagePtr& callerMessage);

    // The state of a login; nothing for an unknown one.
    std::optional<int> stateOf(const QString& loginId) const;
    void setState(const QString& loginId, int state);
    QString serviceOf(const QString& loginId) const;
    // The login a sent message id belongs to; null when none.
    QString loginOfMessage(const QString& messageId) const;
    void recordMessage(const QString& messageId, const QString& loginId);
    // Whether the cache holds an id for the URL (for checks; takes the session-id lock).
    bool hasSessionIDForService(const QString& serviceURL) const;
    // Number of logins under way and of their message entries.
    int pendingLoginCount() const;

private:
    // The session-id lock: the cache, and every login as a whole. Innermost lock of the process
    // among those held across a server request (docs/threads.md).
    mutable std::recursive_mutex sessionIDsMutex_;
    QHash<QString, QString> sessionIDs;
    mutable std::recursive_mutex authStateMutex_; // authState and services
    QHash<QString, int> authState;
    QHash<QString, QString> services;
    mutable std::recursive_mutex currentMessageMutex_;
    QHash<QString, QString> currentMessage;
    std::atomic<int> authID{0};

    mutable std::mutex userLoginMutex_;
    QString userLogin_;
    mutable std::mutex userPasswordMutex_;
    QString userPassword_;
    std::atomic<bool> useCertificate_{false};
};

} // namespace tavmesh
