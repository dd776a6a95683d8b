#pragma once

#include "communication/FrameAssembler.h"
#include "core/NetworkMessageBin.h"
#include "platform/net/UrlConnection.h"
#include "server/store/MemoryStreamRouteStore.h"
#include "server/streaming/StreamingService.h"
#include "tests/server/ServerFixture.h"

#include <QList>
#include <QPair>
#include <mutex>

namespace tavmesh::test {

// A streaming proxy on loopback with the shared login, and what its tests say to it in the
// client's binary form.
class StreamingFixture {
public:
    using Params = QList<QPair<QString, QString>>;

    explicit StreamingFixture(server::StreamingSettings settings = fastSettings());
    ~StreamingFixture();

    // Short enough for tests to see renewals and idle ends happen.
    static server::StreamingSettings fastSettings();

    bool start();
    QString url() const;
    // The process's middleware started against this server's proxy with the shared login.
    bool startMiddleware() const;
    server::StreamingService& service() { return *service_; }
    server::TavmeshServer& server() { return *server_; }
    // The server's settings and the routing's limits, before start().
    server::ServerConfig& config() { return fixture_.config(); }
    server::MemoryStreamRouteLimits& routeLimits() { return routeLimits_; }

    // A new session id from a binary login.
    QString login();
    // A binary request of the operation, parameters in order; null when nothing decodes back.
    std::shared_ptr<NetworkMessage> call(const char* operation, const QString& senderId, const Params& params);
    // The first parameter of the reply, or a null text for no reply or an exception.
    QString answer(const char* operation, const QString& senderId, const Params& params);

    static std::shared_ptr<NetworkMessageBin> request(const char* operation, const QString& senderId,
                                                      const Params& params);
    // A "SendData" message of the sender around the payload, encoded.
    static QByteArray sendData(const QString& senderId, int number, const QByteArray& payload);
    static QByteArray framed(const QByteArray& message);

private:
    ServerFixture fixture_;
    std::shared_ptr<server::StreamingService> service_;
    std::unique_ptr<server::TavmeshServer> server_;
    server::StreamingSettings settings_;
    server::MemoryStreamRouteLimits routeLimits_;
    int nextId_ = 0;
};

// One download held open on the calling thread's loop: every frame it gets, decoded.
class DownloadReader : public platform::UrlConnectionDelegate {
public:
    ~DownloadReader() override { cancel(); }
    bool start(const QString& url, const QByteArray& body);
    void cancel();

    void connectionDidReceiveResponse(platform::UrlConnection&, int statusCode, bool) override;
    void connectionDidReceiveData(platform::UrlConnection&, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection&) override;
    void connectionDidFailWithError(platform::UrlConnection&, const QString&) override;

    QList<std::shared_ptr<NetworkMessageBin>> messages() const;
    int count() const;
    bool ended() const;
    bool failed() const;
    QByteArray raw() const;

private:
    mutable std::mutex mutex_;
    FrameAssembler frames_;
    QList<std::shared_ptr<NetworkMessageBin>> messages_;
    QByteArray raw_;
    bool ended_ = false;
    bool failed_ = false;
    bool broken_ = false;
    std::shared_ptr<platform::UrlConnection> connection_;
};

} // namespace tavmesh::test
