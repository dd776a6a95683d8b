#include "tests/server/StreamingFixture.h"

#include "core/CommunicationMode.h"
#include "core/Tavmesh.h"
#include "server/store/MemoryStreamRouteStore.h"
#include "server/MessageValues.h"

#include <QtEndian>

namespace tavmesh::test {

using namespace std::chrono_literals;

StreamingFixture::StreamingFixture(server::StreamingSettings settings) : settings_(settings) {}

StreamingFixture::~StreamingFixture() {
    server_.reset();
    service_.reset();
}

server::StreamingSettings StreamingFixture::fastSettings() {
    server::StreamingSettings settings;
    settings.renewalInterval = 400ms;
    settings.uploadIdleTimeout = 400ms;
    settings.headOnlyTimeout = 400ms;
    settings.sweepPeriod = 50ms;
    return settings;
}

bool StreamingFixture::start() {
    service_ = std::make_shared<server::StreamingService>(std::make_shared<server::MemoryStreamRouteStore>(server::MemoryStreamRouteStore::Clock(), routeLimits_),
        settings_, std::make_shared<server::AddressAuthority>(server::AddressAuthority::settingsFor(fixture_.config())));
    server_ = server::TavmeshServer::create(fixture_.config());
    if (!server_) {
        return false;
    }
    server::StreamingService::install(service_, *server_->streamingProxy());
    return server_->start();
}

QString StreamingFixture::url() const {
    return QStringLiteral("http://127.0.0.1:%1/proxySt").arg(server_->httpPort());
}

bool StreamingFixture::startMiddleware() const {
    const QString proxy = QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_->httpPort());
    return Tavmesh::instance()->startWithLogin(QString::fromLatin1(ServerFixture::kLogin),
                                               QString::fromLatin1(ServerFixture::kPassword), QStringLiteral("dev"),
                                               proxy, proxy, QString(), 2, 2, CommunicationMode::create(3));
}

QString StreamingFixture::login() {
    auto reply = ServerFixture::exchange(
        url(), *ServerFixture::loginRequest(true, QString::fromLatin1(ServerFixture::kLogin),
                                            QString::fromLatin1(ServerFixture::kPassword)));
    if (!reply || reply->msgType() != QLatin1String(kMsgTypeResponse)) {
        return {};
    }
    return server::MessageValues::at(*reply, 0);
}

std::shared_ptr<NetworkMessageBin> StreamingFixture::request(const char* operation, const QString& senderId,
                                                             const Params& params) {
    static std::atomic<int> counter{0};
    auto message = std::make_shared<NetworkMessageBin>();
    message->setMsgID(QStringLiteral("REQID_%1").arg(counter.fetch_add(1)));
    message->setMsgType(QString::fromLatin1(kMsgTypeRequest));
    message->setMsgOperation(QString::fromLatin1(operation));
    message->setSenderId(senderId);
    for (const auto& [key, value] : params) {
        message->addPayload(value, key);
    }
    return message;
}

std::shared_ptr<NetworkMessage> StreamingFixture::call(const char* operation, const QString& senderId,
                                                       const Params& params) {
    return ServerFixture::exchange(url(), *request(operation, senderId, params));
}

QString StreamingFixture::answer(const char* operation, const QString& senderId, const Params& params) {
    const auto reply = call(operation, senderId, params);
    if (!reply || reply->msgType() != QLatin1String(kMsgTypeResponse)) {
        return {};
    }
    return server::MessageValues::at(*reply, 0);
}

QByteArray StreamingFixture::sendData(const QString& senderId, int number, const QByteArray& payload) {
    NetworkMessageBin message;
    message.setMsgID(QString::number(number));
    message.setMsgType(QString::fromLatin1(kMsgTypeRequest));
    message.setMsgOperation(QStringLiteral("SendData"));
    message.setSenderId(senderId);
    message.addPayloadRaw(payload, QStringLiteral("contentMsgStr"));
    return message.encode();
}

QByteArray StreamingFixture::framed(const QByteArray& message) {
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(message.size()), bytes.data());
    return bytes + message;
}

bool DownloadReader::start(const QString& url, const QByteArray& body) {
    platform::UrlRequest request;
    request.url = url;
    request.body = body;
    connection_ = platform::UrlConnection::create(request, this);
    return connection_ && connection_->start();
}

void DownloadReader::cancel() {
    if (connection_) {
        connection_->cancel();
    }
}

void DownloadReader::connectionDidReceiveResponse(platform::UrlConnection&, int statusCode, bool) {
    std::lock_guard lock(mutex_);
    failed_ = failed_ || statusCode != 200;
}

void DownloadReader::connectionDidReceiveData(platform::UrlConnection&, const QByteArray& data) {
    std::lock_guard lock(mutex_);
    raw_ += data;
    const auto result = frames_.feed(data, [this](const QByteArray& frame) {
        auto message = NetworkMessageBin::create(frame);
        if (!message) {
            broken_ = true;
            return false;
        }
        messages_.append(message);
        return true;
    });
    broken_ = broken_ || result == FrameAssembler::Result::TooLong;
}

void DownloadReader::connectionDidFinishLoading(platform::UrlConnection&) {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

void DownloadReader::connectionDidFailWithError(platform::UrlConnection&, const QString&) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failed_ = true;
}

QList<std::shared_ptr<NetworkMessageBin>> DownloadReader::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

int DownloadReader::count() const {
    std::lock_guard lock(mutex_);
    return int(messages_.size());
}

bool DownloadReader::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool DownloadReader::failed() const {
    std::lock_guard lock(mutex_);
    return failed_ || broken_;
}

QByteArray DownloadReader::raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

} // namespace tavmesh::test
