#pragma once

#include "server/http/HttpLimits.h"
#include "server/login/SessionAuthority.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tavmesh::server {

// Everything the server is set up with. Read from a config file of "key = value" lines ("#" starts
// a comment line), then overridden by flags, which use the same keys.
struct ServerConfig {
    static constexpr qint64 kMaxConfigFileSize = 1024 * 1024;
    static constexpr int kMaxThreads = 256;
    static constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
    static constexpr int kDefaultDiscoveryThreads = 4;
    static constexpr int kDefaultRepositoryMiB = 512;
    static constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

    // IP addresses or host names; "address" takes a list (blanks or commas between), and the
    // flag may be given more than once.
    QStringList addresses{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    // False while the addresses are the default: one of them the host lacks is then left out.
    bool addressesSet = false;
    int httpPort = 8080;  // -1: no HTTP
    int httpsPort = 8443; // used when tlsCertificate and tlsKey are set; -1: no HTTPS
    // Whether httpsPort was given: then the certificate and key must be too.
    bool httpsPortSet = false;
    QString tlsCertificate;
    QString tlsKey;
    int threads = 4;
    QString repositoryPath = QStringLiteral("/repository");
    QString proxyPath = QStringLiteral("/proxy");
    QString brokerPath = QStringLiteral("/broker");
    // Answered to a GET with a short text, for clients that check they reach the server.
    QString probePath = QStringLiteral("/probe");
    QString login;
    QString password;
    QString dataDir;
    QString userCertificates;
    QString logLevel = QStringLiteral("INFO");
    int maxConnections = HttpLimits::kDefaultMaxConnections;
    int idleTimeoutSeconds = int(HttpLimits::kDefaultIdleTimeout.count());
    int requestTimeoutSeconds = int(HttpLimits::kDefaultRequestTimeout.count());
    int writeTimeoutSeconds = int(HttpLimits::kDefaultWriteTimeout.count());
    int maxHeldBodyMiB = int(HttpLimits::kDefaultMaxHeldBodyBytes / (1024 * 1024));
    int maxPendingReplyMiB = int(HttpLimits::kDefaultMaxPendingReplyBytes / (1024 * 1024));
    int maxRepositoryMiB = kDefaultRepositoryMiB;
    int discoveryThreads = kDefaultDiscoveryThreads;
    // The address the broker pushes from, the clients' setting of the same key; none: no pushes.
    QString brokerSenderAddress;

    // One address's and one login's share of the connections, and the deadline of a header.
    int maxConnectionsPerAddress = HttpLimits::kDefaultMaxConnectionsPerAddress;
    int maxConnectionsPerLogin = HttpLimits::kDefaultMaxConnectionsPerLogin;
    int headerTimeoutSeconds = int(HttpLimits::kDefaultHeaderTimeout.count());
    // How long a session id is good for from its login; the client then signs in again.
    int sessionLifetimeSeconds = int(SessionAuthority::kDefaultLifetime.count());

    // The streaming proxy answers at the proxy's path with "St" appended.
    QString streamingProxyPath() const { return proxyPath + QStringLiteral("St"); }
    bool httpsEnabled() const { return httpsPort >= 0 && !tlsCertificate.isEmpty() && !tlsKey.isEmpty(); }
    HttpLimits httpLimits() const;

    // Sets one key; false (with the reason) for an unknown key or a bad value.
    bool set(const QString& key, const QString& value, QString* error);
    // The keys of the connection shares, the header deadline and the session lifetime: nothing for
    // another key, else whether the value was taken (with the reason when not).
    std::optional<bool> setConnectionShare(const QString& key, const QString& value, QString* error);
    // Reads a config file over the current values.
    bool readFile(const QString& path, QString* error);
    // Whether the settings go together (an HTTPS port asks for a certificate and a key, each of
    // these for the other); false with the reason.
    bool validate(QString* error) const;
    // The default data folder: "tavmesh-server" under the XDG data folder.
    static QString defaultDataDir();
};

} // namespace tavmesh::server
