/*
 * Tests that costly matching jobs do not hold up cheap ones, first on a bare MatchingPool and then
 * through a repository server over HTTP. The pool tests submit jobs that spin on their budget and
 * follow them with atomic counters. The server tests call start() first, which installs a counting
 * store, starts the server and logs in; the later requests use the URL and session it leaves
 * behind. They cover runaway patterns, answers over the size limit and removal by owner.
 */
#include "core/TavLogger.h"
#include "discovery/DiscoveryUtils.h"
#include "platform/log/LogSink.h"
#include "server/repository/MatchingPool.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/MessageValues.h"
#include "server/repository/RepositoryService.h"
#include "server/login/SessionAuthority.h"
#include "tests/server/ServerFixture.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::MatchingPool;
using server::MessageValues;
using server::RepositoryService;

// A job that matches until its budget is exhausted, a step at a time.
void spinUntilExhausted(MatchBudget& budget) {
    // The loop has no other way out, so such a job lasts as long as its budget does.
    while (!budget.exhausted(true)) {
    }
}

TEST(MatchingPoolTest, AShortJobOvertakesLongOnes) {
    MatchingPool::Options options;
    options.slots = 1;
    options.budget = 3s;
    MatchingPool pool(options);
    std::atomic<int> longDone{0};
    std::atomic<int> longStarted{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.submit([&](MatchBudget& budget) {
            ++longStarted;
            spinUntilExhausted(budget);
            ++longDone;
        }));
    }
    // Without this wait the short job could be submitted before a long one is under way, and would
    // then have nothing to overtake.
    ASSERT_TRUE(waitFor([&] { return longStarted > 0; }));
    std::atomic<bool> shortDone{false};
    // Starts at -1 so that a short job that never ran cannot pass for one that saw no long job
    // done.
    std::atomic<int> longDoneWhenShortWas{-1};
    ASSERT_TRUE(pool.submit([&](MatchBudget& budget) {
        for (int i = 0; i < 1000; ++i) {
            budget.exhausted(true);
        }
        // Read inside the job and before shortDone is set; the test's thread might read it later,
        // after a long job had ended in between.
        longDoneWhenShortWas = longDone.load();
        shortDone = true;
    }));
    ASSERT_TRUE(waitFor([&] { return shortDone.load(); }));
    EXPECT_EQ(longDoneWhenShortWas.load(), 0) << "the short job did not wait for the long ones to end";
    // The counters are declared after the pool and so are destroyed before it, while the jobs hold
    // references to them. The test therefore stays until the third long job has counted itself.
    ASSERT_TRUE(waitFor([&] { return longDone == 3; }));
}

TEST(MatchingPoolTest, BoundedQueueAndStopWithJobsUnderWay) {
    MatchingPool::Options options;
    options.slots = 1;
    options.maxJobs = 2;
    options.maxQueued = 2;
    // Far longer than the test should take, so a job that ends here was ended by the pool and not
    // by its time running out.
    options.budget = 60s;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<int> exhausted{0};
    {
        // The inner scope destroys the pool while the counters live on: jobs that end during the
        // destruction can still write to them, and the totals can be read afterwards.
        MatchingPool pool(options);
        const auto job = [&](MatchBudget& budget) {
            ++started;
            spinUntilExhausted(budget);
            exhausted += budget.wasExhausted() ? 1 : 0;
            ++ended;
        };
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(pool.submit(job)) << i;
            // Jobs 0 and 1 must be running before 2 and 3 come, or more than two could be waiting
            // at once and a submit that should succeed would meet a full queue.
            if (i < 2) {
                // Each of the first two is on its thread before the next comes.
                ASSERT_TRUE(waitFor([&] { return started == i + 1; }));
            }
        }
        EXPECT_FALSE(pool.submit(job)) << "two run and two wait: the fifth is refused";
    }
    // The pool's end exhausted the running budgets and let the queued jobs answer at once.
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(exhausted.load(), 4);
}

// A job may let go of the pool's last owner (a deferred reply that held the last reference to the
// connection, and through it to the service): the pool ends on its own thread, which then ends alone.
TEST(MatchingPoolTest, AJobMayEndThePool) {
    auto pool = std::make_shared<MatchingPool>();
    std::atomic<bool> released{false};
    std::atomic<bool> jobEnded{false};
    // A shared box around the pointer: the lambda's copy and the test's lead to the same inner
    // pointer, so one reset in the job lets go for both.
    auto owner = std::make_shared<std::shared_ptr<MatchingPool>>(pool);
    ASSERT_TRUE(pool->submit([owner, &released, &jobEnded](MatchBudget&) {
        // Holds the job until the test has dropped its own reference; otherwise the reset below
        // might not be the last one, and the pool would end on the test's thread.
        waitFor([&] { return released.load(); });
        owner->reset();
        jobEnded = true;
    }));
    pool.reset();
    released = true;
    ASSERT_TRUE(waitFor([&] { return jobEnded.load(); }));
}

std::shared_ptr<ResourceDescription> room(const QString& uid, const QString& name) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    return description;
}

// A template with only the name set, which is the pattern that discovery matches entries against.
std::shared_ptr<ResourceDescription> named(const QString& pattern) {
    auto request = ResourceDescription::create();
    request->setResName(pattern);
    return request;
}

// The store of the repository, counting the discoveries that have begun to match.
class CountingStore : public server::MemoryRepositoryStore {
public:
    ResourceDescriptionList discover(const QString& storeId, const ResourceDescriptionList& templates,
                                     MatchBudget* budget) override {
        // Counted before matching begins, so a test can tell that a discovery is under way while
        // it has yet to end. Atomic, since the test's thread polls it meanwhile.
        ++started;
        return MemoryRepositoryStore::discover(storeId, templates, budget);
    }
    std::atomic<int> started{0};
};

// A repository over HTTP with entries that make a runaway pattern spend the search limit on
// each, and two I/O threads.
class DiscoveryMatchingTest : public ::testing::Test {
protected:
    static constexpr int kRunawayEntries = 1500;

    // Called by each test rather than from SetUp, because the repository's options differ between
    // tests. The fixture lends only its configuration; the server is created here.
    void start(RepositoryService::Options options = {}) {
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        store = std::make_shared<CountingStore>();
        // Installed before the server starts, so no request can come in ahead of the counting
        // store. The test keeps its own pointer to the store and fills it directly, without HTTP.
        RepositoryService::install(std::make_shared<RepositoryService>(store, options),
                                   *server->repository());
        ASSERT_TRUE(server->start());
        url = QStringLiteral("http://127.0.0.1:%1/repository").arg(server->httpPort());
        auto reply = ServerFixture::exchange(
            url, *ServerFixture::loginRequest(false, ServerFixture::kLogin, ServerFixture::kPassword));
        ASSERT_TRUE(reply);
        sessionId = MessageValues::at(*reply, 0);
    }

    void fillRunawayEntries() {
        for (int i = 0; i < kRunawayEntries; ++i) {
            // Against "(a|a)+b" each of the 28 letters can match by either branch and no b
            // follows, so a backtracking search has 2^28, about 268 million, ways to fail on one
            // name.
            store->registerEntry("UserStore", room(QString::number(i), QString(28, 'a')), "alice", 1h, false);
        }
        store->registerEntry("UserStore", room("plain", "lobby"), "alice", 1h, false);
    }

    // The payload order is the session, then the operation's values, then the store's id under its
    // tag. Replies are read by position too, with the first value at 0.
    std::shared_ptr<NetworkMessage> request(const QString& operation, const QString& session,
                                            const QStringList& values) {
        auto message = server::MessageCodec::create(server::MessageForm::Xml);
        message->setMsgID("REQID_5");
        message->setMsgType("MsgTypeRequest");
        message->setMsgOperation(operation);
        message->addPayload(session);
        for (const QString& value : values) {
            message->addPayload(value);
        }
        message->addPayload("UserStore", "storeID");
        return message;
    }

    std::shared_ptr<NetworkMessage> discover(const QString& pattern, const QString& session = {}) {
        const QString text = DiscoveryUtils::resourceToXmlString(*named(pattern));
        // A null session stands for the one start() obtained; an empty but non-null string is sent
        // as it is.
        return ServerFixture::exchange(url,
                                       *request("Discover", session.isNull() ? sessionId : session, {text}));
    }

    ServerFixture fixture;
    std::unique_ptr<server::TavmeshServer> server;
    std::shared_ptr<CountingStore> store;
    QString url;
    QString sessionId;
};

// Runaway discoveries end at the budget with an exception, while logins and a plain discovery
// sent after them are answered before any of them ends.
TEST_F(DiscoveryMatchingTest, RunawayDiscoveriesHoldUpNothingAndStopAtTheBudget) {
    RepositoryService::Options options;
    options.matching.slots = 1;
    start(options);
    fillRunawayEntries();
    std::atomic<int> finished{0};
    std::vector<std::shared_ptr<NetworkMessage>> replies(4);
    std::vector<std::thread> runaways;
    for (int i = 0; i < 4; ++i) {
        runaways.emplace_back([&, i] {
            // Each thread writes only its own element of a vector sized beforehand, so the replies
            // need no lock; they are read after the joins.
            replies[i] = discover("(a|a)+b");
            ++finished;
        });
    }
    // At least one runaway is matching by now, so the login and the plain discovery really compete
    // with it.
    ASSERT_TRUE(waitFor([&] { return store->started >= 1; }));
    auto login = ServerFixture::exchange(url, *ServerFixture::loginRequest(false, "alice", "s3cret"));
    // Noted before the plain discovery is sent, so that a runaway ending during that one is not
    // held against the login.
    const int finishedAtLogin = finished;
    auto plain = discover("lobby");
    const int finishedAtPlain = finished;
    // Joined ahead of the assertions below: a failed one returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    for (std::thread& thread : runaways) {
        thread.join();
    }
    ASSERT_TRUE(login);
    EXPECT_EQ(login->msgType(), "MsgTypeResponse");
    EXPECT_EQ(finishedAtLogin, 0);
    ASSERT_TRUE(plain);
    ASSERT_EQ(MessageValues::count(*plain), 1);
    EXPECT_EQ(finishedAtPlain, 0) << "the plain discovery overtook the runaway ones";
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgType(), "MsgTypeException");
        EXPECT_EQ(MessageValues::at(*reply, 0), RepositoryService::kReasonTooLong);
    }
}

TEST_F(DiscoveryMatchingTest, AnAnswerOverTheLimitIsAnError) {
    TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
    platform::LogCapture capture;
    RepositoryService::Options options;
    // The limit is 65,536 bytes, while the hundred names of 1,000 characters registered below come
    // to 100,000 before any markup.
    options.maxAnswerBytes = 64 * 1024;
    start(options);
    for (int i = 0; i < 100; ++i) {
        store->registerEntry("UserStore", room(QString::number(i), QString(1000, 'n')), "alice", 1h, false);
    }
    auto all = discover({});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->msgType(), "MsgTypeException");
    EXPECT_EQ(MessageValues::at(*all, 0), RepositoryService::kReasonTooLarge);
    EXPECT_TRUE(capture.contains("bytes")) << qPrintable(capture.lines().join('\n'));
    // The store now holds 101 entries, yet the answer is small: the limit applies to what a
    // discovery returns, not to what is stored.
    store->registerEntry("UserStore", room("small", "lobby"), "alice", 1h, false);
    auto one = discover("lobby");
    ASSERT_TRUE(one);
    EXPECT_EQ(MessageValues::count(*one), 1);
}

// "UnregisterOwner" removes the entries of the session's own user only.
TEST_F(DiscoveryMatchingTest, UnregisterOwnerOfTwoUsers) {
    start();
    // Issued from the server's own data directory, so bob gets a session without logging in; the
    // next line checks that the server accepts it.
    const QString bobSession = server::SessionAuthority::create(fixture.config().dataDir)->issue("bob");
    ASSERT_EQ(server->sessionUser(bobSession), QString("bob"));
    const auto registerAs = [&](const QString& session, const QString& uid) {
        const QString text = DiscoveryUtils::resourceToXmlString(*room(uid, "lobby"));
        auto reply = ServerFixture::exchange(url, *request("Register", session, {text, "120"}));
        return reply && reply->msgType() == "MsgTypeResponse";
    };
    ASSERT_TRUE(registerAs(sessionId, "a1"));
    ASSERT_TRUE(registerAs(bobSession, "b1"));
    ASSERT_TRUE(registerAs(sessionId, "a2"));
    // The request names no owner or entry, so the session alone decides: alice's a1 and a2 go,
    // which makes the count 2, and b1 stays.
    auto removed = ServerFixture::exchange(url, *request("UnregisterOwner", sessionId, {}));
    ASSERT_TRUE(removed);
    EXPECT_EQ(MessageValues::at(*removed, 0), "2");
    auto left = discover({}, bobSession);
    ASSERT_TRUE(left);
    ASSERT_EQ(MessageValues::count(*left), 1);
    EXPECT_TRUE(MessageValues::at(*left, 0).contains("<uid>b1</uid>"));
    // Bob's own request then removes the one entry left, which shows that the first call had not
    // touched it.
    removed = ServerFixture::exchange(url, *request("UnregisterOwner", bobSession, {}));
    ASSERT_TRUE(removed);
    EXPECT_EQ(MessageValues::at(*removed, 0), "1");
}

} // namespace
} // namespace tavmesh::test
