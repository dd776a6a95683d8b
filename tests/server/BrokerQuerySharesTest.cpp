// The broker's queries share the matching pool out among users: one user's queries held up fill
// only that user's share of the pool, and another user's query is still taken.
#include "broker/BrokerUtils.h"
#include "broker/TavTopicFilter.h"
#include "core/NetworkMessageXml.h"
#include "server/BrokerService.h"
#include "server/MessageValues.h"
#include "server/store/MemoryBrokerStore.h"
#include "tests/support/QtPrinters.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace tavmesh::test {
namespace {

using server::BrokerService;
using namespace std::chrono_literals;

// A store whose list of topics is held back until the test lets it go.
class HeldTopics : public server::MemoryBrokerStore {
public:
    server::BrokerTopicList topics() const override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return open_; });
        return MemoryBrokerStore::topics();
    }
    // Until that many queries are held here.
    bool waitEntered(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 15s, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int entered_ = 0;
    bool open_ = false;
};

// A reply given later, kept for the test.
class KeptReply : public server::DeferredReply {
public:
    void send(std::shared_ptr<NetworkMessage> reply) override {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
        sent_.notify_all();
    }
    void refuse(int) override {}
    bool isOpen() const override { return true; }
    void setOnClosed(std::function<void()>) override {}
    // The reply's type, once sent (within 30 s).
    QString wait() {
        std::unique_lock lock(mutex_);
        sent_.wait_for(lock, 30s, [this] { return reply_ != nullptr; });
        return reply_ ? reply_->msgType() : QStringLiteral("(no reply)");
    }

private:
    std::mutex mutex_;
    std::condition_variable sent_;
    std::shared_ptr<NetworkMessage> reply_;
};

// The service alone: each session id is its user's name.
class UserContext : public server::ServletContext {
public:
    std::shared_ptr<KeptReply> deferred;

    QString servletPath() const override { return QStringLiteral("/broker"); }
    QString remoteAddress() const override { return QStringLiteral("127.0.0.1"); }
    server::MessageForm form() const override { return server::MessageForm::Xml; }
    std::optional<QString> sessionUser(const QString& sessionId) const override { return sessionId; }
    std::shared_ptr<server::DeferredReply> defer() override {
        deferred = std::make_shared<KeptReply>();
        return deferred;
    }
    std::shared_ptr<server::FrameStream> openFrameStream() override { return nullptr; }
    bool readBodyFrames(std::function<void(const QByteArray&)>, std::function<void(bool)>) override {
        return false;
    }
};

TEST(BrokerQueryShares, OneUsersQueriesHeldUpFillOnlyItsShareOfThePool) {
    auto store = std::make_shared<HeldTopics>();
    server::BrokerServiceOptions options;
    options.matching.maxJobs = 2;
    options.matching.maxQueued = 2;
    options.maxQueriesPerUser = 3;
    BrokerService service(store, nullptr, QString(), options);
    std::vector<std::shared_ptr<KeptReply>> taken;
    // "taken", or the reason of the refusal.
    const auto query = [&](const QString& user) {
        NetworkMessageXml request(QStringLiteral("1"), QStringLiteral("GetTopics"), QStringLiteral("MsgTypeRequest"),
                                  QString());
        request.addPayload(user, QStringLiteral("sessionID"));
        request.addPayload(BrokerUtils::createStringOfTavTopicFilter(TavTopicFilter()), QStringLiteral("topicFilter"));
        UserContext context;
        const auto refusal = service.getTopics(request, context);
        if (refusal) {
            return server::MessageValues::at(*refusal, 0);
        }
        taken.push_back(context.deferred);
        return QStringLiteral("taken");
    };

    // Two of hers are matched (held), the others wait for the pool or are refused.
    QStringList carols;
    for (int i = 0; i < 6; ++i) {
        carols << query(QStringLiteral("carol@example.org"));
        if (i == 1) {
            ASSERT_TRUE(store->waitEntered(2));
        }
    }
    EXPECT_EQ(carols.count("taken"), 3) << qPrintable(carols.join(", "));
    EXPECT_EQ(carols.count(QString::fromLatin1(BrokerService::kReasonUserFull)), 3) << "her share of the pool";
    EXPECT_EQ(query(QStringLiteral("anna@example.org")), "taken") << "room for another user's query";

    store->open();
    for (const auto& reply : taken) {
        EXPECT_EQ(reply->wait(), "MsgTypeResponse");
    }
    EXPECT_EQ(query(QStringLiteral("carol@example.org")), "taken") << "her share again once answered";
    EXPECT_EQ(taken.back()->wait(), "MsgTypeResponse");
}

} // namespace
} // namespace tavmesh::test
