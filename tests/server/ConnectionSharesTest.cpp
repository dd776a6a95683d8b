#include "core/NetworkMessageXml.h"
#include "server/MessageValues.h"
#include "server/http/ConnectionShares.h"
#include "tests/server/RawClient.h"
#include "tests/server/ServerFixture.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::ConnectionShares;

TEST(ConnectionSharesTest, AnAddressHoldsItsShareAndHeldConnectionsMoveToTheirLogin) {
    auto shares = std::make_shared<ConnectionShares>(ConnectionShares::Limits{2, 2});
    std::optional<ConnectionShares::Ticket> first = shares->admit("192.0.2.1");
    std::optional<ConnectionShares::Ticket> second = shares->admit("192.0.2.1");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(shares->admit("192.0.2.1")) << "the address holds its share";
    EXPECT_TRUE(shares->admit("192.0.2.2")) << "another address has its own";

    first->holdFor("anna@example.org");
    second->holdFor("anna@example.org");
    EXPECT_EQ(shares->countFor("192.0.2.1"), 0);
    EXPECT_EQ(shares->countForLogin("anna@example.org"), 2);
    std::optional<ConnectionShares::Ticket> third = shares->admit("192.0.2.1");
    ASSERT_TRUE(third) << "held connections leave their address's share";
    third->holdFor("anna@example.org");
    EXPECT_TRUE(third->login().isEmpty()) << "beyond the login's share it stays with its address";
    EXPECT_EQ(shares->countFor("192.0.2.1"), 1);

    second->holdFor("ben@example.org");
    EXPECT_EQ(shares->countForLogin("anna@example.org"), 1);
    EXPECT_EQ(shares->countForLogin("ben@example.org"), 1);
    first.reset();
    second.reset();
    third.reset();
    EXPECT_EQ(shares->countForLogin("anna@example.org") + shares->countForLogin("ben@example.org") +
                  shares->countFor("192.0.2.1"),
              0)
        << "each given back once";
}

QByteArray post(const QByteArray& body) {
    return RawClient::postHead("/proxy", "Content-Length: " + QByteArray::number(body.size()) + "\r\n") + body;
}

QByteArray holdRequest(const QString& session) {
    NetworkMessageXml request(QStringLiteral("REQID_1"), QStringLiteral("Hold"), QStringLiteral("MsgTypeRequest"),
                              QString());
    request.addPayload(session);
    return request.encode();
}

// A server whose connections are shared out by a few per address, with a proxy operation that
// holds a frame stream open under the session it is given, as a long poll does.
class ConnectionShareServerTest : public ::testing::Test {
protected:
    static constexpr int kPerAddress = 4;

    void start() {
        fixture.config().maxConnections = 40;
        fixture.config().maxConnectionsPerAddress = kPerAddress;
        fixture.config().maxConnectionsPerLogin = 8;
        ASSERT_TRUE(fixture.start());
        fixture.server().proxy()->registerOperation(
            "Hold", [this](const NetworkMessage& request, server::ServletContext& c) {
                (void)c.sessionUser(server::MessageValues::at(request, 0));
                std::lock_guard lock(streamsMutex);
                streams.push_back(c.openFrameStream());
                return std::shared_ptr<NetworkMessage>();
            });
        port = fixture.server().httpPort();
    }

    QString passwordSession() {
        auto reply = ServerFixture::exchange(fixture.httpUrl("/proxy"),
                                             *ServerFixture::loginRequest(false, ServerFixture::kLogin,
                                                                          ServerFixture::kPassword));
        return reply ? server::MessageValues::at(*reply, 0) : QString();
    }

    // Signs in from the source address on a connection of its own; whether a session came back.
    bool signsInFrom(const char* source) {
        std::unique_ptr<RawClient> client = RawClient::from(source, port);
        const QByteArray login =
            ServerFixture::loginRequest(false, ServerFixture::kLogin, ServerFixture::kPassword)->encode();
        return client->send(post(login)) && client->readUntil("</NetworkMessage>", 10s).contains("MsgTypeResponse");
    }

    ServerFixture fixture;
    quint16 port = 0;
    std::mutex streamsMutex;
    std::vector<std::shared_ptr<server::FrameStream>> streams;
};

// One address opening as many connections as it can, each with a byte of a request, takes only its
// share: another address signs in meanwhile, and the header deadline frees the share.
TEST_F(ConnectionShareServerTest, AnAddressAtItsShareLeavesServiceToAnother) {
    fixture.config().headerTimeoutSeconds = 2;
    start();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kPerAddress + 6; ++i) {
        idle.push_back(RawClient::from("127.0.0.1", port));
        idle.back()->send("P");
    }
    ASSERT_TRUE(waitFor([&] { return fixture.server().openConnections() == kPerAddress; }, 10s));
    int closedAtOnce = 0;
    for (const auto& client : idle) {
        closedAtOnce += client->waitClosed(100ms) ? 1 : 0;
    }
    EXPECT_EQ(closedAtOnce, 6);
    EXPECT_TRUE(signsInFrom("127.0.0.2"));
    EXPECT_FALSE(signsInFrom("127.0.0.1")) << "still at its share";
    // The header never came: each is closed at the header deadline, not the request deadline.
    for (const auto& client : idle) {
        EXPECT_TRUE(client->waitClosed(10s));
    }
    EXPECT_TRUE(signsInFrom("127.0.0.1"));
}

// Polls and streams of a signed-in login count against the login: one address holds more of them
// than its share and still opens new connections; a request without a good session stays counted
// against its address.
TEST_F(ConnectionShareServerTest, HeldRequestsOfASessionCountAgainstItsLogin) {
    start();
    const QString session = passwordSession();
    ASSERT_FALSE(session.isEmpty());
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < kPerAddress + 2; ++i) {
        held.push_back(RawClient::from("127.0.0.1", port));
        ASSERT_TRUE(held.back()->send(post(holdRequest(session))));
        ASSERT_TRUE(held.back()->readUntil("\r\n\r\n").startsWith("HTTP/1.1 200")) << i;
    }
    EXPECT_TRUE(signsInFrom("127.0.0.1"));
    std::vector<std::unique_ptr<RawClient>> unsigned_;
    for (int i = 0; i < kPerAddress; ++i) {
        unsigned_.push_back(RawClient::from("127.0.0.1", port));
        ASSERT_TRUE(unsigned_.back()->send(post(holdRequest(QStringLiteral("not-a-session")))));
        ASSERT_TRUE(unsigned_.back()->readUntil("\r\n\r\n").startsWith("HTTP/1.1 200")) << i;
    }
    EXPECT_FALSE(signsInFrom("127.0.0.1")) << "streams without a session fill the address's share";
    EXPECT_TRUE(signsInFrom("127.0.0.2"));
}

} // namespace
} // namespace tavmesh::test
