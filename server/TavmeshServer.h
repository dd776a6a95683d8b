#pragma once

#include "core/LoggableObject.h"
#include "server/http/HttpServer.h"
#include "server/OperationServlet.h"
#include "server/ServerConfig.h"
#include "server/login/SessionAuthority.h"

#include <memory>

namespace tavmesh::server {

// The reference servers in one process: repository, proxy, streaming proxy and broker servlets
// behind one HTTP/HTTPS front, sharing the logins and session ids. Operations are registered on
// the servlets between create() and start().
class TavmeshServer : public LoggableObject {
public:
    // Null when the data folder, the TLS files or the routes cannot be set up (error tells why).
    static std::unique_ptr<TavmeshServer> create(const ServerConfig& config, QString* error = nullptr);
    ~TavmeshServer() override;

    bool start(QString* error = nullptr);
    void stop();
    quint16 httpPort() const { return http_->httpPort(); }
    quint16 httpsPort() const { return http_->httpsPort(); }
    int openConnections() const { return http_->openConnections(); }
    qint64 heldBodyBytes() const { return http_->heldBodyBytes(); }
    qint64 pendingReplyBytes() const { return http_->pendingReplyBytes(); }

    const std::shared_ptr<OperationServlet>& repository() const { return repository_; }
    const std::shared_ptr<OperationServlet>& proxy() const { return proxy_; }
    const std::shared_ptr<OperationServlet>& streamingProxy() const { return streamingProxy_; }
    const std::shared_ptr<OperationServlet>& broker() const { return broker_; }
    std::optional<QString> sessionUser(const QString& sessionId) const {
        return sessions_->sessionUser(sessionId);
    }
    const std::shared_ptr<SessionAuthority>& sessions() const { return sessions_; }
    // Who has a personal login (the folder of user certificates); null without one.
    const std::shared_ptr<const UserCertificateStore>& personalLogins() const { return personalLogins_; }

private:
    TavmeshServer();

    ServerConfig config_;
    HttpServer::Options options_;
    std::shared_ptr<const UserCertificateStore> personalLogins_;
    std::shared_ptr<SessionAuthority> sessions_;
    std::shared_ptr<OperationServlet> repository_;
    std::shared_ptr<OperationServlet> proxy_;
    std::shared_ptr<OperationServlet> streamingProxy_;
    std::shared_ptr<OperationServlet> broker_;
    std::unique_ptr<HttpServer> http_;
};

} // namespace tavmesh::server
