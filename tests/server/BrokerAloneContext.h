#pragma once

#include "server/http/ServletContext.h"
#include "tests/server/KeptReply.h"

#include <QString>
#include <memory>
#include <optional>

namespace tavmesh::test {

// The broker's service alone, without a server: one request's context, whose deferred reply is
// kept for the test.
class BrokerAloneContext : public server::ServletContext {
public:
    // user: whose every session is; null: each session id is its user's name. room: the reply's cap
    // on the bytes its answer may reserve; none: no cap.
    explicit BrokerAloneContext(QString user = QString(), std::optional<qint64> room = std::nullopt)
        : user_(std::move(user)), room_(room) {}

    std::shared_ptr<KeptReply> deferred;

    QString servletPath() const override { return QStringLiteral("/broker"); }
    QString remoteAddress() const override { return QStringLiteral("127.0.0.1"); }
    server::MessageForm form() const override { return server::MessageForm::Xml; }
    std::optional<QString> sessionUser(const QString& sessionId) const override {
        return user_.isNull() ? sessionId : user_;
    }
    std::shared_ptr<server::DeferredReply> defer() override {
        deferred = std::make_shared<KeptReply>(room_);
        return deferred;
    }
    std::shared_ptr<server::FrameStream> openFrameStream() override { return nullptr; }
    bool readBodyFrames(std::function<void(const QByteArray&)>, std::function<void(bool)>) override {
        return false;
    }

private:
    const QString user_;
    const std::optional<qint64> room_;
};

} // namespace tavmesh::test
