#include "platform/security/CertificateFactory.h"
#include "server/login/CertificateLoginCrypto.h"
#include "server/MessageCodec.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "tests/server/ClientRsa.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestPki.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using platform::EvpPkey;
using platform::OpenSsl;
using server::MessageValues;

std::shared_ptr<NetworkMessage> request(const char* operation, const QStringList& values) {
    auto message = server::MessageCodec::create(server::MessageForm::Xml);
    message->setMsgID("REQID_3");
    message->setMsgType("MsgTypeRequest");
    message->setMsgOperation(operation);
    for (const QString& value : values) {
        message->addPayload(value);
    }
    return message;
}

class CertificateLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString folder = fixture.folder() + "/users";
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + "/carol@example.org.pem");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(TestPki::shared().user.certificate);
        file.close();
        fixture.config().userCertificates = folder;
        ASSERT_TRUE(fixture.start());
        userKey = OpenSsl::privateKeyFromPem(TestPki::shared().user.privateKey);
        ASSERT_TRUE(userKey);
    }

    QString challengeFor(const QString& user) {
        auto reply = ServerFixture::exchange(url, *request("CertificateStartSessionLogin", {user}));
        if (!reply || reply->msgType() != "MsgTypeResponse" || MessageValues::count(*reply) != 1) {
            return {};
        }
        return MessageValues::at(*reply, 0);
    }

    std::shared_ptr<NetworkMessage> answer(const QString& text, const QString& signature) {
        return ServerFixture::exchange(url, *request("CertificateEndSessionLogin", {text, signature}));
    }

    ServerFixture fixture;
    QString url;
    EvpPkey userKey;
};

TEST_F(CertificateLoginTest, SignedChallengeGivesTheSessionIdEncipheredForTheUser) {
    url = fixture.httpUrl("/repository");
    const QString challenge = challengeFor("carol@example.org");
    ASSERT_FALSE(challenge.isEmpty());
    const QString text = QString("-12345#%1#%2").arg(challenge, url);
    auto reply = answer(text, ClientRsa::sign(text, userKey));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgID(), "REQID_3");
    ASSERT_EQ(reply->msgType(), "MsgTypeResponse");
    ASSERT_EQ(MessageValues::count(*reply), 1);
    const QString sessionId = ClientRsa::decrypt(MessageValues::at(*reply, 0), userKey);
    EXPECT_EQ(fixture.server().sessionUser(sessionId), QString("carol@example.org"));

    // A challenge is answered once.
    reply = answer(text, ClientRsa::sign(text, userKey));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgType(), "MsgTypeException");
}

TEST_F(CertificateLoginTest, AnswersThatDoNotProveTheKeyAreRefused) {
    url = fixture.httpUrl("/broker");
    // The fixtures share keys, so the other key is a fresh one.
    const EvpPkey otherKey = platform::CertificateFactory::generateRsaKey();
    const struct {
        const char* name;
        std::function<std::pair<QString, QString>(const QString& challenge)> make;
    } cases[] = {
        {"another key",
         [&](const QString& c) {
             const QString text = "1#" + c + "#" + url;
             return std::pair{text, ClientRsa::sign(text, otherKey)};
         }},
        {"signature of other text",
         [&](const QString& c) {
             return std::pair{"1#" + c + "#" + url, ClientRsa::sign("2#" + c + "#" + url, userKey)};
         }},
        {"unknown challenge",
         [&](const QString&) {
             const QString text = "1#00112233445566778899aabbccddeeff#" + url;
             return std::pair{text, ClientRsa::sign(text, userKey)};
         }},
        {"no number",
         [&](const QString& c) {
             const QString text = "x#" + c + "#" + url;
             return std::pair{text, ClientRsa::sign(text, userKey)};
         }},
        {"signature not Base64",
         [&](const QString& c) {
             return std::pair{"1#" + c + "#" + url, QString("%%%")};
         }},
        {"no signature",
         [&](const QString& c) {
             return std::pair{"1#" + c + "#" + url, QString()};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString challenge = challengeFor("carol@example.org");
        ASSERT_FALSE(challenge.isEmpty());
        const auto [text, signature] = c.make(challenge);
        auto reply = answer(text, signature);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgID(), "REQID_3");
        EXPECT_EQ(reply->msgType(), "MsgTypeException");
        EXPECT_EQ(MessageValues::count(*reply), 1);
    }
}

// A person taken out of the folder loses the session they signed in with at its next request,
// at every servlet.
TEST_F(CertificateLoginTest, ARemovedPersonsSessionIsRefusedAtItsNextRequest) {
    url = fixture.httpUrl("/proxy");
    // What every servlet asks of a request's session.
    for (const auto& servlet : {fixture.server().proxy(), fixture.server().broker()}) {
        servlet->registerOperation("Whoami", [](const NetworkMessage& request, server::ServletContext& context) {
            const std::optional<QString> user =
                context.sessionUser(MessageValues::forKey(request, QStringLiteral("sessionID")));
            return user ? server::MessageReplies::respond(request, context, {*user})
                        : server::MessageReplies::refuse(request, context, server::MessageReplies::kReasonSession);
        });
    }
    const QString challenge = challengeFor("carol@example.org");
    const QString text = QString("1#%1#%2").arg(challenge, url);
    auto reply = answer(text, ClientRsa::sign(text, userKey));
    ASSERT_TRUE(reply && reply->msgType() == "MsgTypeResponse");
    const QString session = ClientRsa::decrypt(MessageValues::at(*reply, 0), userKey);
    EXPECT_EQ(ServerFixture::call(url, session, "Whoami", {}), (QStringList{"ok", "carol@example.org"}));

    ASSERT_TRUE(QFile::remove(fixture.config().userCertificates + "/carol@example.org.pem"));
    for (const char* path : {"/proxy", "/broker"}) {
        EXPECT_EQ(ServerFixture::call(fixture.httpUrl(path), session, "Whoami", {}), QStringList{"Invalid session"})
            << path;
    }
}

TEST_F(CertificateLoginTest, NoChallengeForAUserWithoutAUsableCertificate) {
    url = fixture.httpUrl("/proxy");
    // A certificate by the same root whose validity ended yesterday.
    QFile expired(fixture.config().userCertificates + "/erin@example.org.pem");
    ASSERT_TRUE(expired.open(QIODevice::WriteOnly));
    expired.write(TestPki::shared().expiredServer.certificate);
    expired.close();
    for (const char* user :
         {"dave@example.org", "erin@example.org", "../users/carol@example.org", "", "carol@example.org/"}) {
        SCOPED_TRACE(user);
        EXPECT_TRUE(challengeFor(user).isEmpty());
    }
}

} // namespace
} // namespace tavmesh::test
