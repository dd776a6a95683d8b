// tavmesh-server's services as the program sets them up: no proxy client may send as the broker
// sender address of the configuration, which the broker's pushes carry.
#include "broker/BrokerSenderAddress.h"
#include "core/NetworkMessageXml.h"
#include "server/MessageValues.h"
#include "server/ServerServices.h"
#include "server/login/SessionAuthority.h"
#include "server/proxy/ProxyService.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

TEST(ServerServices, NoProxyClientSendsAsTheBrokerSenderAddress) {
    ServerFixture fixture;
    const QString sender = BrokerSenderAddress::forAccount(QStringLiteral("broker@example.org"));
    fixture.config().brokerSenderAddress = sender;
    auto server = server::TavmeshServer::create(fixture.config());
    ASSERT_TRUE(server);
    const auto services = server::ServerServices::install(*server, fixture.config());
    ASSERT_TRUE(services.repository && services.proxy && services.broker);
    ASSERT_TRUE(server->start());
    const QString session = server::SessionAuthority::create(fixture.config().dataDir)->issue("alice");
    const QString url = QStringLiteral("http://127.0.0.1:%1/proxy").arg(server->httpPort());

    const auto open = [&](const QString& source) {
        NetworkMessageXml request(QStringLiteral("1"), QStringLiteral("OpenConnection"),
                                  QStringLiteral("MsgTypeRequest"), QString());
        request.addPayload(session, QStringLiteral("sessionID"));
        request.addPayload(source, QStringLiteral("sourceID"));
        request.addPayload(QStringLiteral("tavurl://dev-1:bob@example.org/tavBrokerSubscriber/notification/push_S"));
        const auto reply = ServerFixture::exchange(url, request);
        return reply ? reply->msgType() + QLatin1Char(' ') + server::MessageValues::at(*reply, 0) : QString();
    };
    EXPECT_EQ(open(sender), QStringLiteral("MsgTypeException ") + server::ProxyService::kReasonReservedSource);
    EXPECT_TRUE(open(QStringLiteral("tavurl://dev-2:alice@example.org/chat/text/a")).startsWith("MsgTypeResponse"));
}

} // namespace
} // namespace tavmesh::test
