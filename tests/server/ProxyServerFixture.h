#pragma once

#include "core/NetworkMessageXml.h"
#include "server/MessageValues.h"
#include "server/login/SessionAuthority.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/server/PollReader.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/EventLoopWait.h"

#include <QList>
#include <gtest/gtest.h>
#include <memory>
#include <utility>

namespace tavmesh::test {

// tavmesh-server in-process over HTTP with the proxy servlet set up by the test, and raw requests
// to it. Session ids are issued as the server's login would.
class ProxyServerFixture : public ::testing::Test {
protected:
    // Parameters in order; a null key stands for a value without key.
    using Params = QList<std::pair<QString, QString>>;
    static constexpr const char* kSource = "tavurl://phone-a:alice@example.org/chat/text/a";
    static constexpr const char* kReceiver1 = "tavurl://phone-b:bob@example.org/chat/text/one";
    static constexpr const char* kReceiver2 = "tavurl://phone-b:bob@example.org/chat/text/two";
    static constexpr const char* kBrokerSender = "tavurl://broker:broker@example.org/broker/events/push";

    void TearDown() override { stopServer(); }

    // Unless the options name one, the address authority of the fixture's logins, with the broker's
    // sender reserved and claimLimits_.
    void startServer(server::ProxyServiceOptions options = {}, int port = 0) {
        if (!options.addresses) {
            server::AddressAuthority::Settings addresses = server::AddressAuthority::settingsFor(fixture_.config());
            addresses.reserved = {QString::fromLatin1(kBrokerSender)};
            addresses.claims = claimLimits_;
            options.addresses = std::make_shared<server::AddressAuthority>(addresses);
        }
        fixture_.config().httpPort = port;
        fixture_.config().httpsPort = -1;
        server_ = server::TavmeshServer::create(fixture_.config());
        ASSERT_TRUE(server_);
        service_ = std::make_shared<server::ProxyService>(options);
        server::ProxyService::install(service_, *server_->proxy());
        ASSERT_TRUE(server_->start());
    }
    void stopServer() {
        server_.reset();
        service_.reset();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_->httpPort()); }
    QString newSession(const QString& user = QStringLiteral("alice")) {
        return server::SessionAuthority::create(fixture_.config().dataDir)->issue(user);
    }

    static std::shared_ptr<NetworkMessageXml> request(const QString& operation, const Params& params) {
        auto message = std::make_shared<NetworkMessageXml>(QStringLiteral("REQID_9"), operation,
                                                           QStringLiteral("MsgTypeRequest"), QStringLiteral(""),
                                                           QStringLiteral(""));
        for (const auto& [key, value] : params) {
            message->addPayload(value, key);
        }
        return message;
    }
    std::shared_ptr<NetworkMessage> call(const QString& operation, const Params& params) {
        return ServerFixture::exchange(url(), *request(operation, params));
    }
    // The first parameter of a good reply, or "refused: <reason>".
    QString answer(const QString& operation, const Params& params) {
        const auto reply = call(operation, params);
        if (!reply) {
            return QStringLiteral("no reply");
        }
        const QString first = server::MessageValues::at(*reply, 0);
        return reply->msgType() == QLatin1String(kMsgTypeResponse) ? first : QStringLiteral("refused: ") + first;
    }

    // The receiver key, or the refusal.
    QString startReceiver(const QString& session, const QString& address, bool keep = true, bool force = true) {
        const auto reply = call("StartReceiverMux", {{"sessionID", session},
                                                     {"sourceID", address},
                                                     {"isAuthenticated", "false"},
                                                     {"isKeepMessages", keep ? "true" : "false"},
                                                     {"isForceNewTunnel", force ? "true" : "false"}});
        if (!reply || reply->msgType() != QLatin1String(kMsgTypeResponse)) {
            return reply ? QStringLiteral("refused: ") + server::MessageValues::at(*reply, 0) : QString();
        }
        EXPECT_EQ(server::MessageValues::at(*reply, 0), "0");
        return server::MessageValues::at(*reply, 1);
    }
    QString openConnection(const QString& session, const QString& source, const QStringList& destinations) {
        Params params{{"sessionID", session}, {"sourceID", source}};
        for (const QString& destination : destinations) {
            params.append({QString(), destination});
        }
        return answer("OpenConnection", params);
    }
    static QString endpointMessage(const QString& sender, const QString& id, const QByteArray& payload = "hello") {
        NetworkMessageXml message(id, QStringLiteral("SendData"), QStringLiteral("MsgTypeRequest"), sender);
        message.addPayloadRaw(payload, QStringLiteral("contentMsgStr"));
        return QString::fromUtf8(message.encode());
    }
    QString sendData(const QString& session, const QString& connection, const QString& content) {
        return answer("SendData", {{"sessionID", session}, {"proxyConnectionId", connection}, {"contentMsgStr", content}});
    }
    std::unique_ptr<PollReader> poll(const QString& session, const QString& key) {
        return std::make_unique<PollReader>(
            url(), request("GetServiceMessageMux", {{"sessionID", session}, {"proxyRecvKey", key}})->encode());
    }
    // Waits until the server holds that many polls open.
    bool waitForOpenPolls(int count) {
        return waitUntil([&] { return service_->receivers().openPollCount() == count; });
    }
    // The code of an exception frame, or nothing for another message.
    static std::optional<int> exceptionCode(const NetworkMessage& message) {
        if (message.msgType() != QLatin1String(kMsgTypeException)) {
            return std::nullopt;
        }
        return server::MessageValues::at(message, 1).toInt();
    }

    ServerFixture fixture_;
    server::AddressClaims::Limits claimLimits_;
    std::unique_ptr<server::TavmeshServer> server_;
    std::shared_ptr<server::ProxyService> service_;
};

} // namespace tavmesh::test
