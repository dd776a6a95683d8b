// The end of a joiner's wait comes after any request of it: a request falling due while the
// give-up's leave waits for the broker is not sent, and a give-up falling due while a request is
// on its way leaves only once that request went out.
#include "platform/runloop/RunLoop.h"
#include "tests/app/model/JoinWaitFixture.h"
#include "tests/support/EventLoopWait.h"

#include <atomic>

namespace sondrel::test {
namespace {

using namespace std::chrono_literals;
using tavmesh::platform::RunLoop;

// Each broker request of the give-up's leave waits this long, serving the keep-alive's loop.
constexpr auto kSlowLeave = 3 * std::chrono::milliseconds(150);

class JoinWaitEnd : public JoinWait {
protected:
    void waitForTheEnd() {
        ASSERT_TRUE(tavmesh::test::waitUntil([&] { return !waiting_->calls.calls("no answer").isEmpty(); }, 10s));
    }
    // The room's publications, in the order they began.
    QStringList publications() { return topic().calls.calls("publish "); }
};

TEST_F(JoinWaitEnd, NoRequestGoesOutOnceTheJoinerGaveUp) {
    topic().whilePublishing = [](const QString& name) {
        if (name == QLatin1String("DISCONNECT")) {
            RunLoop::current()->runFor(kSlowLeave);
        }
    };
    waitForBob();
    waitForTheEnd();
    const QStringList sent = publications();
    ASSERT_EQ(sent.filter("DISCONNECT").size(), 1);
    EXPECT_EQ(sent.last(), "publish DISCONNECT " + me()) << sent.join('|').toStdString();
}

TEST_F(JoinWaitEnd, AGiveUpDueWhileARequestIsOnItsWayLeavesAfterIt) {
    // A request sent again (on the keep-alive's thread, not the first one) takes longer than
    // what is left of the wait.
    std::atomic<bool> requestOnItsWay{false};
    std::atomic<bool> leftMeanwhile{false};
    topic().whilePublishing = [&](const QString& name) {
        if (name == QLatin1String("DISCONNECT")) {
            leftMeanwhile = leftMeanwhile || requestOnItsWay;
            return;
        }
        if (name == QLatin1String("AUTHORIZE") && RunLoop::current() != RunLoop::main()) {
            requestOnItsWay = true;
            RunLoop::current()->runFor(kWait);
            requestOnItsWay = false;
        }
    };
    waitForBob();
    waitForTheEnd();
    EXPECT_FALSE(leftMeanwhile) << "the leave went out while a request was on its way";
    const QStringList sent = publications();
    EXPECT_EQ(sent.last(), "publish DISCONNECT " + me()) << sent.join('|').toStdString();
    EXPECT_EQ(sent.filter("DISCONNECT").size(), 1);
    EXPECT_EQ(waiting_->calls.calls("no answer").size(), 1);
}

} // namespace
} // namespace sondrel::test
