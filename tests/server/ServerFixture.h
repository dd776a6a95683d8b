#pragma once

#include "core/NetworkMessage.h"
#include "server/ServerConfig.h"
#include "server/TavmeshServer.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace tavmesh::test {

struct HttpReply {
    bool transferred = false;
    long status = 0;
    QByteArray body;
};

// Polls the condition until it holds or the time is up; whether it held.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(15));

// POSTs raw bytes with libcurl; caFile set for HTTPS.
HttpReply postBytes(const QString& url, const QByteArray& body, const QString& caFile = {});

// A server on loopback with ephemeral HTTP and HTTPS ports, the shared login "alice" / "s3cret",
// and a data folder that outlives restarts of the server.
class ServerFixture {
public:
    static constexpr const char* kLogin = "alice";
    static constexpr const char* kPassword = "s3cret";

    ServerFixture();
    // Builds the server; false when it could not start.
    bool start();
    void stop() { server_.reset(); }
    server::TavmeshServer& server() { return *server_; }
    server::ServerConfig& config() { return config_; }
    QString httpUrl(const QString& path) const;
    QString httpsUrl(const QString& path) const;
    QString caFile() const;
    QString folder() const { return dir_.path(); }

    static std::shared_ptr<NetworkMessage> loginRequest(bool binary, const QString& user,
                                                        const QString& password);
    // Posts the message and decodes the reply in the request's form; null when nothing decodes.
    static std::shared_ptr<NetworkMessage> exchange(const QString& url, NetworkMessage& request,
                                                    const QString& caFile = {});
    using Params = QList<std::pair<QString, QString>>;
    // One operation in the XML form under the session: "ok" and the reply's values, the reason of a
    // refusal, or "(no reply)".
    static QStringList call(const QString& url, const QString& session, const QString& operation,
                            const Params& params);

private:
    QTemporaryDir dir_;
    server::ServerConfig config_;
    std::unique_ptr<server::TavmeshServer> server_;
};

} // namespace tavmesh::test
