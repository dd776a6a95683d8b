#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "platform/net/ConnectivityProbe.h"
#include "server/ClientText.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestPki.h"

#include <QFile>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::MessageValues;

class TavmeshServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fixture.start()); }
    ServerFixture fixture;
};

TEST(TavmeshServerLoginTest, PasswordLoginAtEveryServletOverHttpAndHttps) {
    TavLogger::setDefaultLevel(QStringLiteral("TRACE"));
    platform::LogCapture capture;
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    QStringList ids;
    for (const bool tls : {false, true}) {
        for (const char* path : {"/repository", "/proxy", "/broker"}) {
            SCOPED_TRACE(std::string(path) + (tls ? " https" : " http"));
            auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
            const QString url = tls ? fixture.httpsUrl(path) : fixture.httpUrl(path);
            auto reply = ServerFixture::exchange(url, *request, tls ? fixture.caFile() : QString());
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->msgID(), "REQID_7");
            EXPECT_EQ(reply->msgType(), "MsgTypeResponse");
            ASSERT_EQ(MessageValues::count(*reply), 1);
            const QString id = MessageValues::at(*reply, 0);
            EXPECT_EQ(fixture.server().sessionUser(id), QString("alice"));
            ids << id;
        }
    }
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), 6) << "every login gets a new session id";
    EXPECT_TRUE(capture.contains("Password login of user alice at broker"));
    for (const QString& line : capture.lines()) {
        EXPECT_FALSE(line.contains("s3cret")) << qPrintable(line);
        for (const QString& id : ids) {
            EXPECT_FALSE(line.contains(id)) << qPrintable(line);
        }
    }
}

TEST_F(TavmeshServerTest, RefusedLoginsAnswerOneReason) {
    const struct {
        const char* user;
        const char* password;
    } cases[] = {
        {"alice", "wrong"}, {"bob", "s3cret"}, {"alice", nullptr}, {nullptr, "s3cret"}, {"alice", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(none)") + "/" + (c.password ? c.password : "(none)"));
        auto request = ServerFixture::loginRequest(false, c.user ? QString(c.user) : QString(),
                                                   c.password ? QString(c.password) : QString());
        auto reply = ServerFixture::exchange(fixture.httpUrl("/proxy"), *request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgID(), "REQID_7");
        EXPECT_EQ(reply->msgType(), "MsgTypeException");
        EXPECT_EQ(MessageValues::count(*reply), 1);
    }
}

TEST(TavmeshServerConfigTest, EmptyConfiguredPasswordRefusesEveryPasswordLogin) {
    ServerFixture fixture;
    fixture.config().password.clear();
    ASSERT_TRUE(fixture.start());
    auto request = ServerFixture::loginRequest(false, "alice", "");
    auto reply = ServerFixture::exchange(fixture.httpUrl("/repository"), *request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgType(), "MsgTypeException");
}

// By default on both loopback addresses, with one port; a host name stands for its addresses.
TEST(TavmeshServerAddressTest, ListensOnEveryAddressItIsGiven) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        const QString url = QString("http://%1:%2/proxy").arg(host).arg(fixture.server().httpPort());
        auto reply = ServerFixture::exchange(url, *request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgType(), "MsgTypeResponse");
    }
    fixture.stop();
    fixture.config().addresses = {"localhost"};
    fixture.config().addressesSet = true;
    ASSERT_TRUE(fixture.start());
    auto reply = ServerFixture::exchange(fixture.httpUrl("/proxy"), *request);
    ASSERT_TRUE(reply);
}

TEST_F(TavmeshServerTest, BinaryLoginAtTheStreamingProxy) {
    auto request = ServerFixture::loginRequest(true, "alice", "s3cret");
    const HttpReply raw = postBytes(fixture.httpUrl("/proxySt"), request->encode());
    ASSERT_EQ(raw.status, 200);
    ASSERT_GE(raw.body.size(), 2);
    EXPECT_EQ(raw.body.left(2), QByteArray("\x10\x11")) << "the reply is in the form of the request";
    auto reply = server::MessageCodec::decode(raw.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgID(), "REQID_7");
    EXPECT_EQ(reply->msgType(), "MsgTypeResponse");
    ASSERT_EQ(MessageValues::count(*reply), 1);
    EXPECT_EQ(fixture.server().sessionUser(MessageValues::at(*reply, 0)), QString("alice"));
}

TEST_F(TavmeshServerTest, SessionIdsStayValidAcrossRestartsWithTheSameDataFolder) {
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    auto reply = ServerFixture::exchange(fixture.httpUrl("/broker"), *request);
    ASSERT_TRUE(reply);
    const QString id = MessageValues::at(*reply, 0);

    fixture.stop();
    ASSERT_TRUE(fixture.start());
    EXPECT_EQ(fixture.server().sessionUser(id), QString("alice"));

    fixture.stop();
    fixture.config().dataDir = fixture.folder() + "/other-data";
    ASSERT_TRUE(fixture.start());
    EXPECT_EQ(fixture.server().sessionUser(id), std::nullopt) << "another server's secret does not know it";
}

TEST_F(TavmeshServerTest, RequestsThatReachNoServlet) {
    auto login = ServerFixture::loginRequest(false, "alice", "s3cret");
    // A good login but for its document type, whose entity would be expanded before any session check.
    const QByteArray withDoctype =
        "<!DOCTYPE NetworkMessage [<!ENTITY u \"alice\">]>" + login->encode().replace(">alice<", ">&u;<");
    ASSERT_TRUE(withDoctype.contains("&u;"));
    const struct {
        const char* path;
        QByteArray body;
        long status;
    } cases[] = {
        {"/nowhere", login->encode(), 404}, {"/proxy/extra", login->encode(), 404},
        {"/proxy", "not a message", 400},   {"/proxy", "<NetworkMessage><id>1</id>", 400},
        {"/proxy", withDoctype, 400},       {"/proxySt", QByteArray("\x10\x11\x00\x05\x00\x09", 6), 400},
        {"/repository", QByteArray(), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpReply reply = postBytes(fixture.httpUrl(c.path), c.body);
        EXPECT_TRUE(reply.transferred);
        EXPECT_EQ(reply.status, c.status);
    }
    // The server keeps serving after refusing.
    EXPECT_TRUE(ServerFixture::exchange(fixture.httpUrl("/proxy"), *login));
}

// The middleware's connectivity probe reads a text from the server, at the default path and at a
// configured one.
TEST(TavmeshServerProbeTest, TheClientsProbeReadsATextAtTheProbePath) {
    using namespace std::chrono_literals;
    for (const char* path : {"", "/alive"}) {
        SCOPED_TRACE(path);
        ServerFixture fixture;
        if (*path) {
            fixture.config().probePath = path;
        }
        ASSERT_TRUE(fixture.start());
        const auto body = platform::ConnectivityProbe::get(fixture.httpUrl(*path ? path : "/probe"), 3s);
        ASSERT_TRUE(body);
        EXPECT_FALSE(body->isEmpty());
        const HttpReply posted = postBytes(fixture.httpUrl(*path ? path : "/probe"), "x");
        EXPECT_EQ(posted.status, 404) << "a POST there reaches no servlet";
        if (*path) {
            const auto moved = platform::ConnectivityProbe::get(fixture.httpUrl("/probe"), 3s);
            EXPECT_TRUE(!moved || moved->isEmpty()) << "the default path answers nothing once moved";
        }
    }
}

// A client's text reaches the log cut short and on one line, however long it was sent.
TEST(TavmeshServerLogTest, ClientTextIsCutInLogLines) {
    TavLogger::setDefaultLevel(QStringLiteral("TRACE"));
    platform::LogCapture capture;
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    const QString longText = QString(1024 * 1024, QLatin1Char('m')) + "\nWARN forged line";
    auto login = ServerFixture::loginRequest(false, longText, "s3cret");
    auto unknown = ServerFixture::loginRequest(false, "alice", "s3cret");
    unknown->setMsgOperation(longText);
    for (const auto& request : {login, unknown}) {
        auto reply = ServerFixture::exchange(fixture.httpUrl("/repository"), *request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgType(), "MsgTypeException");
    }
    EXPECT_TRUE(capture.contains("Password login refused for user mmm"));
    EXPECT_TRUE(capture.contains("Unknown operation mmm"));
    for (const QString& line : capture.lines()) {
        EXPECT_LT(line.size(), server::ClientText::kMaxLoggedLength + 200) << qPrintable(line.left(300));
        EXPECT_FALSE(line.contains("\nWARN forged")) << qPrintable(line.left(300));
    }
}

TEST_F(TavmeshServerTest, UnknownOperationIsAnException) {
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    request->setMsgOperation("NoSuchOperation");
    auto reply = ServerFixture::exchange(fixture.httpUrl("/broker"), *request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgID(), "REQID_7");
    EXPECT_EQ(reply->msgType(), "MsgTypeException");
}

// The server's side of failed handshakes: a client that does not trust the certificate, and one
// that speaks plain HTTP to the HTTPS port, leave no connection behind, and the next client is served.
TEST_F(TavmeshServerTest, FailedHandshakesLeaveNothingBehind) {
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    const QString foreignCa = fixture.folder() + "/foreign.pem";
    QFile file(foreignCa);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(TestPki::shared().foreignRoot.certificate);
    file.close();
    EXPECT_FALSE(postBytes(fixture.httpsUrl("/proxy"), request->encode(), foreignCa).transferred);
    const QString plainToTls = QStringLiteral("http://127.0.0.1:%1/proxy").arg(fixture.server().httpsPort());
    EXPECT_FALSE(postBytes(plainToTls, request->encode()).status == 200);
    EXPECT_TRUE(waitFor([&] { return fixture.server().openConnections() == 0; }));
    auto reply = ServerFixture::exchange(fixture.httpsUrl("/proxy"), *request, fixture.caFile());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgType(), "MsgTypeResponse");
}

} // namespace
} // namespace tavmesh::test
