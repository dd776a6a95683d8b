#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh::server {

// Hands out session ids and recognises them again, with no table to keep: an id names its user,
// a random nonce and an HMAC over both with the server's secret. The secret lives in the data
// folder, so ids stay valid across restarts for as long as the folder is kept; they never expire.
class SessionAuthority {
public:
    static constexpr int kSecretLength = 32;
    // Longer user names are refused a session: the id must fit one RSA block for the certificate login.
    static constexpr qsizetype kMaxUserNameBytes = 128;
    static constexpr qsizetype kMaxSessionIdLength = 256;
    static constexpr const char* kSecretFileName = "session-secret";

    // Loads the secret from dataDir, making the folder (owner-only) and a new secret on first use.
    // Null when the folder or the secret cannot be had (error tells why).
    static std::shared_ptr<SessionAuthority> create(const QString& dataDir, QString* error = nullptr);
    explicit SessionAuthority(QByteArray secret);

    // A new id for the user, or a null text for a user name that cannot have one.
    QString issue(const QString& userName) const;
    // The user of an id this server issued, or nothing; an id is read only in the one spelling
    // issue() gives it.
    std::optional<QString> sessionUser(const QString& sessionId) const;

private:
    QByteArray mac(const QByteArray& user, const QByteArray& nonce) const;
    const QByteArray secret_;
};

} // namespace tavmesh::server
