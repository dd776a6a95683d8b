#include "platform/security/CertificateFactory.h"
#include "server/CertificateLoginCrypto.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestPki.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <openssl/rsa.h>

namespace tavmesh::test {
namespace {

using platform::EvpPkey;
using platform::OpenSsl;
using server::MessageValues;

// What the client does: RSA PKCS#1 v1.5 over the bytes of the Base64 SHA-1 text, no digest info.
QString sign(const QString& text, const EvpPkey& key) {
    const QByteArray hash = server::CertificateLoginCrypto::hashOfString(text).toUtf8();
    platform::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_sign_init(context.get());
    EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING);
    QByteArray signature(EVP_PKEY_get_size(key.get()), '\0');
    size_t length = size_t(signature.size());
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      reinterpret_cast<const unsigned char*>(hash.constData()), size_t(hash.size())) != 1) {
        return {};
    }
    return QString::fromLatin1(signature.left(qsizetype(length)).toBase64());
}

QString decrypt(const QString& base64, const EvpPkey& key) {
    const QByteArray cipher = QByteArray::fromBase64(base64.toLatin1());
    platform::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_decrypt_init(context.get());
    EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING);
    QByteArray plain(EVP_PKEY_get_size(key.get()), '\0');
    size_t length = size_t(plain.size());
    if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         reinterpret_cast<const unsigned char*>(cipher.constData()),
                         size_t(cipher.size())) != 1) {
        return {};
    }
    return QString::fromUtf8(plain.left(qsizetype(length)));
}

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
    auto reply = answer(text, sign(text, userKey));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgID(), "REQID_3");
    ASSERT_EQ(reply->msgType(), "MsgTypeResponse");
    ASSERT_EQ(MessageValues::count(*reply), 1);
    const QString sessionId = decrypt(MessageValues::at(*reply, 0), userKey);
    EXPECT_EQ(fixture.server().sessionUser(sessionId), QString("carol@example.org"));

    // A challenge is answered once.
    reply = answer(text, sign(text, userKey));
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
             return std::pair{text, sign(text, otherKey)};
         }},
        {"signature of other text",
         [&](const QString& c) {
             return std::pair{"1#" + c + "#" + url, sign("2#" + c + "#" + url, userKey)};
         }},
        {"unknown challenge",
         [&](const QString&) {
             const QString text = "1#00112233445566778899aabbccddeeff#" + url;
             return std::pair{text, sign(text, userKey)};
         }},
        {"no number",
         [&](const QString& c) {
             const QString text = "x#" + c + "#" + url;
             return std::pair{text, sign(text, userKey)};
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
