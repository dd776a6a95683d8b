#pragma once

#include <QString>
#include <optional>

namespace tavmesh::server {

// Everything the server is set up with. Read from a config file of "key = value" lines ("#" starts
// a comment line), then overridden by flags, which use the same keys.
struct ServerConfig {
    static constexpr qint64 kMaxConfigFileSize = 1024 * 1024;
    static constexpr int kMaxThreads = 256;

    QString address = QStringLiteral("127.0.0.1");
    int httpPort = 8080;  // -1: no HTTP
    int httpsPort = 8443; // used when tlsCertificate and tlsKey are set; -1: no HTTPS
    QString tlsCertificate;
    QString tlsKey;
    int threads = 4;
    QString repositoryPath = QStringLiteral("/repository");
    QString proxyPath = QStringLiteral("/proxy");
    QString brokerPath = QStringLiteral("/broker");
    QString login;
    QString password;
    QString dataDir;
    QString userCertificates;
    QString logLevel = QStringLiteral("INFO");
    // The address the broker pushes from, the clients' setting of the same key; none: no pushes.
    QString brokerSenderAddress;

    // The streaming proxy answers at the proxy's path with "St" appended.
    QString streamingProxyPath() const { return proxyPath + QStringLiteral("St"); }
    bool httpsEnabled() const { return httpsPort >= 0 && !tlsCertificate.isEmpty() && !tlsKey.isEmpty(); }

    // Sets one key; false (with the reason) for an unknown key or a bad value.
    bool set(const QString& key, const QString& value, QString* error);
    // Reads a config file over the current values.
    bool readFile(const QString& path, QString* error);
    // The default data folder: "tavmesh-server" under the XDG data folder.
    static QString defaultDataDir();
};

} // namespace tavmesh::server
