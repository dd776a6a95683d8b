#pragma once

#include <QByteArray>
#include <QString>

namespace sondrel {

// A person's own login: "<user name>@<mail domain>", the user field of that person's member
// addresses, signed in with the certificate login. The private key never leaves this profile's
// key store; its certificate goes to the server's userCertificates folder as "<login>.pem".
class PersonalLogin {
public:
    static constexpr int kKeyBits = 2048;
    static constexpr int kValidityDays = 5 * 365;
    // Some slack for a server clock behind this one.
    static constexpr int kBackdateSeconds = 3600;
    // X.509's bound on a common name: the certificate names a longer login by its first characters
    // (the server knows it by its file name, not by this).
    static constexpr qsizetype kMaxCommonNameLength = 64;

    PersonalLogin() = delete;

    // The login of the user name; a null text when the name or the domain cannot make one.
    static QString loginOf(const QString& userName, const QString& mailDomain);
    // True when this profile's key store holds a private key for the login.
    static bool hasKey(const QString& login);
    // The certificate (PEM) of the key pair kept for the login, made and kept at the first call;
    // empty, with the reason, when none can be made or kept.
    static QByteArray certificate(const QString& login, QString* error);
};

} // namespace sondrel
