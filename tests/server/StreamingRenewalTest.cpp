// A talker's stream made anew as soon as the streaming proxy is back, and the sends that wait for
// it meanwhile: the proxy is stopped and started again on its port, and the talker is told what its
// member would learn from its receiver.
#include "tests/server/StreamingRestartFixture.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

// Bob talks to Ann, who listens; the proxy is then stopped.
class StreamingRenewalTest : public StreamingRestartTest {
protected:
    void SetUp() override {
        StreamingRestartTest::SetUp();
        listen(kAnnReceiver, ann);
        ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 1; }));
        bob = talker(kBobSender, kAnnReceiver);
        ASSERT_TRUE(bob);
        ASSERT_TRUE(talkUntil([&] { return ann->count() >= 3; }, 5s));
        port = streaming->server().httpPort();
        streaming->server().stop();
        // What the member's receiver tells it.
        bob->streamsMayBeLost();
    }
    // The proxy back on its port, and Ann's receiver started again there.
    void serverBack() {
        streaming->config().httpPort = port;
        ASSERT_TRUE(streaming->start()) << "port " << port << " taken again";
        countRequests();
        requests.startSender = 0;
        requests.uploads = 0;
        adaptation->checkRunLoop();
        ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 1; }));
    }
    // The numbers of what Ann heard since `from`.
    QList<int> heardFrom(int from) { return StreamingRestartTest::heardFrom(*ann, from); }
    std::shared_ptr<Listener> ann = std::make_shared<Listener>();
    std::shared_ptr<TavStSender> bob;
    quint16 port = 0;
};

TEST_F(StreamingRenewalTest, AStreamMadeAnewOnTheProxysReturnCarriesTheNextTalkWhole) {
    serverBack();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(bob->renewStreams(), CommStatus::kSuccess);
    EXPECT_EQ(requests.startSender.load(), 1);

    const int before = ann->count();
    const QList<int> said = talkNumbered(*bob, 50);
    EXPECT_TRUE(waitUntil([&] { return ann->count() >= before + 50; }, 5s));
    EXPECT_EQ(heardFrom(before), said) << "every send of the talk, in order";
    EXPECT_EQ(requests.startSender.load(), 1) << "no other stream started";
    EXPECT_EQ(requests.uploads.load(), 1);
}

TEST_F(StreamingRenewalTest, SendsWaitForTheProxyASecondAtMostAndThenGoOutInOrder) {
    const int before = ann->count();
    constexpr int kSends = 100; // 2 s of talk while the proxy is away
    for (int n = 0; n < kSends; ++n) {
        bob->sendData(numbered(n));
        waitUntil([] { return false; }, 20ms);
    }
    const auto lastSend = Clock::now();
    serverBack();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(bob->renewStreams(), CommStatus::kSuccess);
    const auto back = Clock::now() - lastSend;
    // Those that waited go out on the main thread's loop, through a new upload; on a machine slow
    // enough to take a second to come back, none is left.
    waitUntil([&] { return ann->count() > before; }, 2s);
    waitUntil([] { return false; }, 300ms);
    const QList<int> heard = heardFrom(before);
    if (back < ProxyStManager::kPendingWait / 2) {
        ASSERT_FALSE(heard.isEmpty()) << "back after " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
                                      << " ms";
    }
    if (!heard.isEmpty()) {
        EXPECT_EQ(heard.last(), kSends - 1) << "the newest waited";
    }
    const int secondOfSends = int(ProxyStManager::kPendingWait / 20ms);
    EXPECT_LE(heard.size(), secondOfSends + 1) << "none waited longer than a second";
    for (int i = 1; i < heard.size(); ++i) {
        ASSERT_EQ(heard[i], heard[i - 1] + 1) << "in order, none missing between";
    }
}

// Sessions of a second: after a silence past them, Bob's upload has ended and Ann's download was
// renewed under expired sessions; Bob's next talk is heard whole, from its first packet, though the
// first upload it opens is refused for its session.
class StreamingSessionTest : public StreamingRestartTest {
protected:
    void configureServer(server::ServerConfig& config) override { config.sessionLifetimeSeconds = 1; }

    // Bob heard by Ann, then silent until every session has expired.
    std::shared_ptr<TavStSender> talkerHeardThenExpired(const std::shared_ptr<Listener>& ann) {
        listen(kAnnReceiver, ann);
        if (!waitUntil([&] { return streaming->service().relay().openDownloads() == 1; })) {
            return nullptr;
        }
        std::shared_ptr<TavStSender> bob = talker(kBobSender, kAnnReceiver);
        if (!bob || !talkUntil([&] { return ann->count() >= 3; }, 5s)) {
            return nullptr;
        }
        waitUntil([] { return false; }, 1500ms);
        return bob;
    }
};

TEST_F(StreamingSessionTest, TalkAfterTheSessionsExpiredIsHeardWholeFromItsFirstPacket) {
    auto ann = std::make_shared<Listener>();
    std::shared_ptr<TavStSender> bob = talkerHeardThenExpired(ann);
    ASSERT_TRUE(bob);
    const int streams = requests.startSender.load();

    const int before = ann->count();
    const QList<int> said = talkNumbered(*bob, 50);
    EXPECT_TRUE(waitUntil([&] { return ann->count() >= before + 50; }, 5s));
    EXPECT_EQ(heardFrom(*ann, before), said) << "every send of the talk, in order";
    EXPECT_GT(requests.startSender.load(), streams) << "the stream made anew under the new session";
}

// The upload that finds the sessions expired is refused for its session: the send after the
// refusal makes the stream anew there and then, rather than after a retry's wait, so the talk held
// behind it goes out at once.
TEST_F(StreamingSessionTest, TheSendAfterAnUploadRefusedForItsSessionMakesTheStreamAnewAtOnce) {
    auto ann = std::make_shared<Listener>();
    std::shared_ptr<TavStSender> bob = talkerHeardThenExpired(ann);
    ASSERT_TRUE(bob);
    const auto plugin = std::dynamic_pointer_cast<ProxyStManager>(bob->connInterfaces().value(0));
    ASSERT_TRUE(plugin);

    const int before = ann->count();
    bob->sendData(numbered(0));
    const std::shared_ptr<StSender> refused = plugin->proxySender();
    ASSERT_TRUE(refused);
    ASSERT_TRUE(waitUntil([&] { return refused->endedWith() == StSender::End::Refused; }));
    const int streams = requests.startSender.load();
    bob->sendData(numbered(1));
    EXPECT_GT(requests.startSender.load(), streams) << "the stream made anew by the send";
    EXPECT_TRUE(waitUntil([&] { return ann->count() >= before + 2; }, 5s));
    EXPECT_EQ(heardFrom(*ann, before), (QList<int>{0, 1})) << "the refused upload's send first, once";
}

// A listener added once the session the talker's stream was made under has ended, while its upload
// still runs: the proxy takes that stream under no other session, so it is made anew with every
// destination, and the newcomer hears the talk that goes on.
TEST_F(StreamingSessionTest, AListenerAddedAfterTheStreamsSessionEndedHearsTheTalkThatGoesOn) {
    auto ann = std::make_shared<Listener>();
    auto carl = std::make_shared<Listener>();
    listen(kAnnReceiver, ann);
    listen(kBobReceiver, carl);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 2; }));
    std::shared_ptr<TavStSender> bob = talker(kBobSender, kAnnReceiver);
    ASSERT_TRUE(bob);
    // Talk held past the session's end: its upload runs on.
    ASSERT_TRUE(talkUntil([&] { return ann->count() >= 3; }, 5s));
    talkUntil([] { return false; }, 1500ms);

    EXPECT_EQ(bob->addDestinations({TAVURL::create(kBobReceiver)}, options), CommStatus::kSuccess);
    const int annBefore = ann->count();
    EXPECT_TRUE(talkUntil([&] { return carl->count() >= 3; }, 5s)) << "the newcomer hears nothing";
    EXPECT_TRUE(talkUntil([&] { return ann->count() >= annBefore + 3; }, 5s)) << "and the others go on hearing";
}

} // namespace
} // namespace tavmesh::test
