#include "tests/server/TwoUsers.h"

#include "platform/security/OpenSsl.h"
#include "server/CertificateLoginCrypto.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestPki.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <openssl/rsa.h>

namespace tavmesh::test {

namespace {

using platform::EvpPkey;

// RSA PKCS#1 v1.5 over the bytes of the Base64 SHA-1 text, no digest info, as the client signs.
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
                         reinterpret_cast<const unsigned char*>(cipher.constData()), size_t(cipher.size())) != 1) {
        return {};
    }
    return QString::fromUtf8(plain.left(qsizetype(length)));
}

// The one parameter of a good reply, or an empty text.
QString exchange(const QString& url, const char* operation, const QStringList& values) {
    auto request = server::MessageCodec::create(server::MessageForm::Binary);
    request->setMsgID(QStringLiteral("REQID_5"));
    request->setMsgType(QStringLiteral("MsgTypeRequest"));
    request->setMsgOperation(QString::fromLatin1(operation));
    for (const QString& value : values) {
        request->addPayload(value);
    }
    const auto reply = ServerFixture::exchange(url, *request);
    if (!reply || reply->msgType() != QLatin1String("MsgTypeResponse")) {
        return {};
    }
    return server::MessageValues::at(*reply, 0);
}

} // namespace

bool TwoUsers::addCertificateUser(server::ServerConfig& config) {
    const QString folder = QFileInfo(config.dataDir).dir().filePath(QStringLiteral("users"));
    QFile file(folder + QStringLiteral("/") + QLatin1String(kCertificateUser) + QStringLiteral(".pem"));
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(TestPki::shared().user.certificate);
    config.userCertificates = folder;
    return true;
}

QString TwoUsers::passwordLogin(const QString& url) {
    auto request = ServerFixture::loginRequest(true, QString::fromLatin1(ServerFixture::kLogin),
                                               QString::fromLatin1(ServerFixture::kPassword));
    const auto reply = ServerFixture::exchange(url, *request);
    if (!reply || reply->msgType() != QLatin1String("MsgTypeResponse")) {
        return {};
    }
    return server::MessageValues::at(*reply, 0);
}

QString TwoUsers::certificateLogin(const QString& url) {
    const EvpPkey key = platform::OpenSsl::privateKeyFromPem(TestPki::shared().user.privateKey);
    const QString challenge = exchange(url, "CertificateStartSessionLogin", {QString::fromLatin1(kCertificateUser)});
    if (!key || challenge.isEmpty()) {
        return {};
    }
    const QString text = QStringLiteral("-1#%1#%2").arg(challenge, url);
    const QString enciphered = exchange(url, "CertificateEndSessionLogin", {text, sign(text, key)});
    return enciphered.isEmpty() ? QString() : decrypt(enciphered, key);
}

} // namespace tavmesh::test
