#include "core/NetworkMessageXml.h"
#include "server/broker/BrokerService.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "tests/server/ServerFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::BrokerService;
using server::MemoryBrokerStore;

// A store whose reads of events take a second: a broker query under way for that long.
class SlowEventStore : public MemoryBrokerStore {
public:
    server::BrokerEventSnapshot events(const std::function<bool(const server::BrokerTopicEntry&)>& readable,
                                       const QString& onlyTopicId) const override {
        entered = true;
        std::this_thread::sleep_for(1s);
        left = true;
        return MemoryBrokerStore::events(readable, onlyTopicId);
    }

    mutable std::atomic<bool> entered{false};
    mutable std::atomic<bool> left{false};
};

// A stop with a broker query on its pool waits for it before the server's loop goes: the query's
// reply would otherwise reach a connection whose loop is gone.
TEST(BrokerDrainTest, AStopWaitsForTheQueriesUnderWay) {
    ServerFixture fixture;
    auto server = server::TavmeshServer::create(fixture.config());
    ASSERT_TRUE(server);
    auto store = std::make_shared<SlowEventStore>();
    BrokerService::install(std::make_shared<BrokerService>(store, nullptr, QString()), *server->broker());
    ASSERT_TRUE(server->start());
    const QString url = QStringLiteral("http://127.0.0.1:%1/broker").arg(server->httpPort());
    auto login = ServerFixture::exchange(
        url, *ServerFixture::loginRequest(false, ServerFixture::kLogin, ServerFixture::kPassword));
    ASSERT_TRUE(login);
    NetworkMessageXml query(QStringLiteral("REQID_2"), QStringLiteral("GetEvents"),
                            QStringLiteral("MsgTypeRequest"), QString());
    query.addPayload(server::MessageValues::at(*login, 0), QStringLiteral("sessionID"));
    query.addPayload(QStringLiteral("<TavEventFilter/>"), QStringLiteral("eventFilter"));
    const QByteArray body = query.encode();
    std::thread client([&] { postBytes(url, body); });
    EXPECT_TRUE(waitFor([&] { return store->entered.load(); }));
    server->stop();
    EXPECT_TRUE(store->left.load()) << "the stop returned with the query still running";
    client.join();
}

} // namespace
} // namespace tavmesh::test
