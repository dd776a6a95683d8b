#include "tests/server/ServerFixture.h"

#include "core/NetworkMessageXml.h"
#include "platform/OwnerOnlyFile.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/support/TestPki.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <curl/curl.h>

namespace tavmesh::test {

namespace {

size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<QByteArray*>(target)->append(data, qsizetype(size * count));
    return size * count;
}

// Owner-only, as the server wants its key.
void writeFile(const QString& path, const QByteArray& contents) {
    platform::OwnerOnlyFile::write(path, contents);
}

} // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

HttpReply postBytes(const QString& url, const QByteArray& body, const QString& caFile) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray caBytes = caFile.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!caFile.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caBytes.constData());
    }
    reply.transferred = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

ServerFixture::ServerFixture() {
    const TestPki& pki = TestPki::shared();
    const QDir dir(dir_.path());
    writeFile(dir.filePath("server.pem"), pki.server.certificate);
    writeFile(dir.filePath("server-key.pem"), pki.server.privateKey);
    writeFile(dir.filePath("ca.pem"), pki.root.certificate);
    config_.httpPort = 0;
    config_.httpsPort = 0;
    config_.threads = 2;
    config_.tlsCertificate = dir.filePath("server.pem");
    config_.tlsKey = dir.filePath("server-key.pem");
    config_.login = QString::fromLatin1(kLogin);
    config_.password = QString::fromLatin1(kPassword);
    config_.dataDir = dir.filePath("data");
}

bool ServerFixture::start() {
    server_ = server::TavmeshServer::create(config_);
    return server_ && server_->start();
}

QString ServerFixture::httpUrl(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_->httpPort()).arg(path);
}

QString ServerFixture::httpsUrl(const QString& path) const {
    return QStringLiteral("https://localhost:%1%2").arg(server_->httpsPort()).arg(path);
}

QString ServerFixture::caFile() const {
    return QDir(dir_.path()).filePath("ca.pem");
}

std::shared_ptr<NetworkMessage> ServerFixture::loginRequest(bool binary, const QString& user,
                                                            const QString& password) {
    auto request =
        server::MessageCodec::create(binary ? server::MessageForm::Binary : server::MessageForm::Xml);
    request->setMsgID(QStringLiteral("REQID_7"));
    request->setMsgType(QStringLiteral("MsgTypeRequest"));
    request->setMsgOperation(QStringLiteral("StartSessionLogin"));
    if (!user.isNull()) {
        request->addPayload(user, QStringLiteral("userID"));
    }
    if (!password.isNull()) {
        request->addPayload(password, QStringLiteral("passwd"));
    }
    return request;
}

std::shared_ptr<NetworkMessage> ServerFixture::exchange(const QString& url, NetworkMessage& request,
                                                        const QString& caFile) {
    const HttpReply reply = postBytes(url, request.encode(), caFile);
    if (!reply.transferred || reply.status != 200) {
        return nullptr;
    }
    return server::MessageCodec::decode(reply.body);
}

QStringList ServerFixture::call(const QString& url, const QString& session, const QString& operation,
                                const Params& params) {
    NetworkMessageXml request(QStringLiteral("REQID_1"), operation, QStringLiteral("MsgTypeRequest"), QString());
    request.addPayload(session, QStringLiteral("sessionID"));
    for (const auto& [key, value] : params) {
        request.addPayload(value, key);
    }
    const auto reply = exchange(url, request);
    if (!reply) {
        return {QStringLiteral("(no reply)")};
    }
    QStringList values;
    for (int i = 0; i < server::MessageValues::count(*reply); ++i) {
        values << server::MessageValues::at(*reply, i);
    }
    if (reply->msgType() == QLatin1String("MsgTypeResponse")) {
        values.prepend(QStringLiteral("ok"));
    }
    return values;
}

} // namespace tavmesh::test
