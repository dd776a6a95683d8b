#pragma once

#include "core/NetworkMessageXml.h"
#include "server/MessageCodec.h"
#include "server/login/SessionAuthority.h"
#include "server/TavmeshServer.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/BrokerClientFixture.h"
#include "tests/support/TestRootTrust.h"

#include <QList>
#include <functional>
#include <utility>

namespace tavmesh::test {

// tavmesh-server in-process over HTTPS, its broker servlet set up by the test, and the middleware
// started against it as "alice@example.org", the server's shared login.
class BrokerServerFixture : public BrokerClientFixture {
protected:
    using Params = QList<std::pair<QString, QString>>;

    static void SetUpTestSuite() { installTestRootTrust(); }

    // install sets up the broker servlet before the server starts.
    void startServer(const std::function<void(server::OperationServlet&)>& install,
                     const QString& password = QString::fromLatin1(ServerFixture::kPassword)) {
        fixture_.config().login = QString::fromLatin1(kLogin);
        server_ = server::TavmeshServer::create(fixture_.config());
        ASSERT_TRUE(server_);
        install(*server_->broker());
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(startMiddleware(brokerUrl(), password));
    }
    void TearDown() override {
        BrokerClientFixture::TearDown();
        server_.reset();
    }

    QString brokerUrl() const {
        return QStringLiteral("https://localhost:%1/broker").arg(server_->httpsPort());
    }

    // A session of another user, as the server would hand it out.
    QString sessionOf(const QString& user) {
        return server::SessionAuthority::create(fixture_.config().dataDir)->issue(user);
    }
    QString aliceSession() { return sessionOf(QString::fromLatin1(kLogin)); }

    // A raw request with "sessionID" first; the reply, or null when nothing came back.
    std::shared_ptr<NetworkMessage> raw(const QString& operation, const QString& session,
                                        const Params& params) {
        auto request = std::make_shared<NetworkMessageXml>(QStringLiteral("REQID_1"), operation,
                                                           QStringLiteral("MsgTypeRequest"), QString());
        request->addPayload(session, QStringLiteral("sessionID"));
        for (const auto& [key, value] : params) {
            request->addPayload(value, key);
        }
        return ServerFixture::exchange(brokerUrl(), *request, fixture_.caFile());
    }

    ServerFixture fixture_;
    std::unique_ptr<server::TavmeshServer> server_;
};

} // namespace tavmesh::test
