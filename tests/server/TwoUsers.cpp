/*
 * Writes a certificate user's PEM for the server's settings and signs users in over HTTP, by
 * password in one exchange or by certificate in two. The certificate login sends the user name,
 * receives a challenge, signs a text made from it and the URL, and deciphers the session id in the
 * second reply. The certificate written and the key used for signing and deciphering both come
 * from TestPki::shared().
 */
#include "tests/server/TwoUsers.h"

#include "platform/security/OpenSsl.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/server/ClientRsa.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestPki.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tavmesh::test {

namespace {

using platform::EvpPkey;

// The one parameter of a good reply, or an empty text.
QString exchange(const QString& url, const char* operation, const QStringList& values, const QString& caFile) {
    auto request = server::MessageCodec::create(server::MessageForm::Binary);
    request->setMsgID(QStringLiteral("REQID_5"));
    request->setMsgType(QStringLiteral("MsgTypeRequest"));
    request->setMsgOperation(QString::fromLatin1(operation));
    for (const QString& value : values) {
        request->addPayload(value);
    }
    const auto reply = ServerFixture::exchange(url, *request, caFile);
    // No reply and a reply of another type both end in an empty text, so callers cannot tell them
    // apart.
    if (!reply || reply->msgType() != QLatin1String("MsgTypeResponse")) {
        return {};
    }
    return server::MessageValues::at(*reply, 0);
}

} // namespace

bool TwoUsers::addCertificateUser(server::ServerConfig& config) {
    // dir() is the parent of the path: a dataDir of /tmp/t/data gives /tmp/t/users. A trailing
    // slash would put "users" inside the data folder instead.
    const QString folder = QFileInfo(config.dataDir).dir().filePath(QStringLiteral("users"));
    QFile file(folder + QStringLiteral("/") + QLatin1String(kCertificateUser) + QStringLiteral(".pem"));
    // The folder has to exist before the open, which creates the file but no folders; mkpath also
    // succeeds when the folder is already there.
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

QString TwoUsers::certificateLogin(const QString& url, const QString& caFile) {
    const EvpPkey key = platform::OpenSsl::privateKeyFromPem(TestPki::shared().user.privateKey);
    const QString challenge =
        exchange(url, "CertificateStartSessionLogin", {QString::fromLatin1(kCertificateUser)}, caFile);
    if (!key || challenge.isEmpty()) {
        return {};
    }
    const QString text = QStringLiteral("-1#%1#%2").arg(challenge, url);
    const QString enciphered =
        exchange(url, "CertificateEndSessionLogin", {text, ClientRsa::sign(text, key)}, caFile);
    return enciphered.isEmpty() ? QString() : ClientRsa::decrypt(enciphered, key);
}

} // namespace tavmesh::test
