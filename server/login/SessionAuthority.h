#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/types.h>

namespace tavmesh::server {

class UserCertificateStore;

// Hands out session ids and recognises them again, with no table to keep: an id names its user,
// how it was had (the shared password or a personal certificate), its expiry and a random nonce,
// under an HMAC over all of them with the server's secret. The secret lives in the data folder, so
// ids stay valid across restarts for as long as the folder is kept, until their expiry (the
// client then signs in again). An id of a certificate login is good only while its user's
// certificate is in the folder of personal logins: taking it out ends every session of that
// person at its next request.
class SessionAuthority {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr int kSecretLength = 32;
    // Longer user names are refused a session: the id must fit one RSA block for the certificate login.
    static constexpr qsizetype kMaxUserNameBytes = 128;
    static constexpr qsizetype kMaxSessionIdLength = 256;
    static constexpr const char* kSecretFileName = "session-secret";
    static constexpr std::chrono::seconds kDefaultLifetime{24 * 60 * 60};

    enum class Kind : char { Password = 'P', Certificate = 'C' };

    struct Settings {
        // From its issue to its expiry; an id whose expiry lies further ahead than this (a longer
        // lifetime before a restart) is refused too.
        std::chrono::seconds lifetime = kDefaultLifetime;
        WallClock now = std::chrono::system_clock::now;
        // Who has a personal login; none: no certificate login's session is good.
        std::shared_ptr<const UserCertificateStore> personalLogins;
    };

    // Loads the secret from dataDir, making the folder (owner-only) and a new secret on first use.
    // Null when the folder or the secret cannot be had (error tells why).
    static std::shared_ptr<SessionAuthority> create(const QString& dataDir, QString* error = nullptr);
    static std::shared_ptr<SessionAuthority> create(const QString& dataDir, Settings settings, QString* error);
    explicit SessionAuthority(QByteArray secret);
    SessionAuthority(QByteArray secret, Settings settings);

    // A new id for the user, or a null text for a user name that cannot have one.
    QString issue(const QString& userName, Kind kind = Kind::Password) const;
    // The user of a good id this server issued, or nothing: unknown, expired, or of a certificate
    // login whose certificate is gone. An id is read only in the one spelling issue() gives it.
    std::optional<QString> sessionUser(const QString& sessionId) const;
    const Settings& settings() const { return settings_; }

private:
    QByteArray mac(const QByteArray& user, const QByteArray& middle) const;
    const QByteArray secret_;
    const Settings settings_;
    // The HMAC keyed once with the secret; each MAC starts from a copy of it. Never changed after
    // the constructor, so copies are made from any thread. Null when it could not be made: each
    // MAC is then keyed on its own.
    std::shared_ptr<const EVP_MAC_CTX> keyed_;
    // Tells this authority's checked ids from another's that lived at the same address.
    const quint64 instance_;
};

} // namespace tavmesh::server
