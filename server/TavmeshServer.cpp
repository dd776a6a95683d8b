/*
 * Builds the whole server from a configuration, then starts and stops it. create() goes from the
 * checks that can refuse a setup (data folder, session authority, TLS files) to the login service,
 * the four servlets and their routes, and makes the HTTP front last. The first step that fails
 * ends it with a null result, and the half-built server is destroyed on the way out. start() opens
 * the front with the options create() filled in.
 */
#include "server/TavmeshServer.h"

#include "platform/OwnerOnlyFile.h"
#include "server/login/ChallengeAuthority.h"
#include "server/login/CachedCertificateStore.h"

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::server {

namespace {

constexpr const char* kFunction = "-[TavmeshServer start]";
// A file of exactly this size, 1048576 bytes, is still read; one byte more is refused before its
// contents are loaded.
constexpr qint64 kMaxPemFileSize = 1024 * 1024;
constexpr const char* kDataFolderOpen =
    "the data folder %1 %2: whoever may write there could put files in place of the server's. Make it "
    "the server user's own, writable by it alone (chown, chmod go-w %1), or name another with dataDir";

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// On failure contents stays untouched, and one text covers both a file that cannot be opened and
// one that is too large.
bool readPem(const QString& path, QByteArray* contents, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPemFileSize) {
        setError(error, QStringLiteral("cannot read %1").arg(path));
        return false;
    }
    *contents = file.readAll();
    return true;
}

// Whoever may write into the data folder can put files in place of the server's own: such a folder
// is refused by name (one the server makes is its own, owner-only). Root may write anywhere anyway.
bool checkDataFolder(const QString& dataDir, QString* error) {
    struct stat info {};
    if (::stat(QFile::encodeName(dataDir).constData(), &info) != 0) {
        return true;
    }
    // The owner counts even where the mode shuts others out, since an owner can change the mode at
    // will.
    const bool othersOwn = info.st_uid != ::geteuid() && info.st_uid != 0;
    // Mode 0755 has neither the group's nor the others' write bit and passes; 0775 keeps 0020 and
    // is refused.
    if (!othersOwn && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    // Both texts go in with one arg call, so a %2 in the folder's own name is not taken for a
    // placeholder. The mode is printed as four octal digits, such as 0775.
    setError(error,
             QString::fromLatin1(kDataFolderOpen)
                 .arg(dataDir, othersOwn ? QStringLiteral("belongs to another user")
                                         : QStringLiteral("may be written by others (mode %1)")
                                               .arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0'))));
    return false;
}

// The server's private key, refused when others than its owner may read it.
bool readPrivateKey(const QString& path, QByteArray* contents, QString* error) {
    // The text that comes back is the refusal itself; empty text lets the key be read.
    const QString exposed = platform::OwnerOnlyFile::exposedSecret(path, QStringLiteral("the TLS key file"),
                                                                   QStringLiteral("a private key"));
    if (!exposed.isEmpty()) {
        setError(error, exposed);
        return false;
    }
    return readPem(path, contents, error);
}

} // namespace

TavmeshServer::TavmeshServer() : LoggableObject(QStringLiteral("TavmeshServer")) {}

TavmeshServer::~TavmeshServer() {
    stop();
}

std::unique_ptr<TavmeshServer> TavmeshServer::create(const ServerConfig& config, QString* error) {
    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<TavmeshServer> server(new TavmeshServer());
    server->config_ = config;
    const QString dataDir = config.dataDir.isEmpty() ? ServerConfig::defaultDataDir() : config.dataDir;
    // Must come before the session authority is made, which is given this same folder.
    if (!checkDataFolder(dataDir, error)) {
        return nullptr;
    }
    // One view of the personal logins for the logins, the sessions and the address authority.
    server->personalLogins_ = CachedCertificateStore::forFolder(config.userCertificates);
    SessionAuthority::Settings sessionSettings;
    sessionSettings.lifetime = std::chrono::seconds(config.sessionLifetimeSeconds);
    sessionSettings.personalLogins = server->personalLogins_;
    server->sessions_ = SessionAuthority::create(dataDir, std::move(sessionSettings), error);
    if (!server->sessions_) {
        return nullptr;
    }
    HttpServer::Options& options = server->options_;
    options.addresses = config.addresses;
    options.skipMissingAddresses = !config.addressesSet;
    options.limits = config.httpLimits();
    options.httpPort = config.httpPort;
    // Without HTTPS the port is -1 and the TLS files below are not read at all.
    options.httpsPort = config.httpsEnabled() ? config.httpsPort : -1;
    options.threads = config.threads;
    options.probePath = config.probePath;
    // The key is looked at only once the certificate chain was read, so the error names the first
    // file that failed.
    if (config.httpsEnabled() && (!readPem(config.tlsCertificate, &options.tlsCertificateChain, error) ||
                                  !readPrivateKey(config.tlsKey, &options.tlsPrivateKey, error))) {
        return nullptr;
    }

    std::shared_ptr<ChallengeAuthority> challenges = ChallengeAuthority::create();
    if (!challenges) {
        setError(error, QStringLiteral("cannot make the key of the login challenges"));
        return nullptr;
    }
    // One login service serves all four servlets, so a session made through one is known to the
    // others.
    auto logins = std::make_shared<LoginService>(LoginService::Credentials{config.login, config.password},
                                                 server->sessions_, std::move(challenges), server->personalLogins_);
    server->repository_ = std::make_shared<OperationServlet>(QStringLiteral("repository"), logins);
    server->proxy_ = std::make_shared<OperationServlet>(QStringLiteral("proxy"), logins);
    server->streamingProxy_ = std::make_shared<OperationServlet>(QStringLiteral("streaming proxy"), logins);
    server->broker_ = std::make_shared<OperationServlet>(QStringLiteral("broker"), logins);
    server->streamingProxy_->setStreamsRequestBody(true);

    auto router = std::make_shared<ServletRouter>();
    if (!router->addRoute(config.repositoryPath, server->repository_) ||
        !router->addRoute(config.proxyPath, server->proxy_) ||
        !router->addRoute(config.streamingProxyPath(), server->streamingProxy_) ||
        !router->addRoute(config.brokerPath, server->broker_)) {
        setError(error, QStringLiteral("the servlet paths must be distinct and start with \"/\""));
        return nullptr;
    }
    // The callback holds the sessions weakly, so the HTTP front does not keep them alive. lock()
    // holds them for the length of one lookup, and once they are gone the lookup finds no user.
    std::weak_ptr<SessionAuthority> sessions = server->sessions_;
    // Set last: a server that create() returns always has its front, which start() and the port
    // getters use without a null test.
    server->http_ =
        std::make_unique<HttpServer>(router, [sessions](const QString& id) -> std::optional<QString> {
            auto authority = sessions.lock();
            return authority ? authority->sessionUser(id) : std::nullopt;
        });
    return server;
}

bool TavmeshServer::start(QString* error) {
    // An empty login or password is no reason to fail: the start goes on with a warning.
    if (config_.login.isEmpty() || config_.password.isEmpty()) {
        log()->warnMessage(QStringLiteral("No shared login and password set (settings login, and password or "
                                          "passwordFile): password logins are refused"),
                           kFunction);
    }
    return http_->start(options_, error);
}

void TavmeshServer::stop() {
    // There is no front when create() gave up early, and the destructor still comes through here.
    if (http_) {
        http_->stop();
    }
}

} // namespace tavmesh::server
