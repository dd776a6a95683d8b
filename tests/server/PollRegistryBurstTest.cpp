#include "server/http/DeadlineScheduler.h"
#include "server/http/ServletContext.h"
#include "server/proxy/FanOutMessage.h"
#include "server/proxy/PollRegistry.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using server::PollRegistry;
using Queued = PollRegistry::Queued;

// A poll's stream that takes a number of frames and then refuses, as a stream too far behind does;
// it keeps what it took and how many hand-offs brought it.
class CountingStream : public server::FrameStream {
public:
    explicit CountingStream(int takes) : takes_(takes) {}
    bool writeFrame(const QByteArray& frame) override {
        std::lock_guard lock(mutex_);
        ++handOffs_;
        return takeLocked(frame);
    }
    qsizetype writeFrames(const QList<QByteArray>& frames) override {
        std::lock_guard lock(mutex_);
        ++handOffs_;
        qsizetype taken = 0;
        while (taken < frames.size() && takeLocked(frames.at(taken))) {
            ++taken;
        }
        return taken;
    }
    void setMaxQueuedFrames(int) override {}
    // Frames framed together: all of them taken, or none.
    bool writeBytes(const QByteArray& bytes) override {
        std::lock_guard lock(mutex_);
        ++handOffs_;
        QList<QByteArray> frames;
        for (qsizetype at = 0; at + 4 <= bytes.size();) {
            const qsizetype length = qFromBigEndian<quint32>(bytes.constData() + at);
            frames.append(bytes.mid(at + 4, length));
            at += 4 + length;
        }
        if (!open_ || takes_ < frames.size()) {
            return false;
        }
        for (const QByteArray& frame : frames) {
            takeLocked(frame);
        }
        return true;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool isOpen() const override {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void setOnClosed(std::function<void()>) override {}

    QList<QByteArray> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    int handOffs() const {
        std::lock_guard lock(mutex_);
        return handOffs_;
    }

private:
    bool takeLocked(const QByteArray& frame) {
        if (!open_ || takes_ == 0) {
            return false;
        }
        --takes_;
        frames_.append(frame);
        return true;
    }

    mutable std::mutex mutex_;
    int takes_;
    bool open_ = true;
    int handOffs_ = 0;
    QList<QByteArray> frames_;
};

class PollRegistryBurstTest : public ::testing::Test {
protected:
    static constexpr auto kBob = "bob@example.org";
    const QString a1 = QStringLiteral("tavurl://dev:bob@example.org/app/one/a");
    const QString a2 = QStringLiteral("tavurl://dev:bob@example.org/app/one/b");
    const QString away = QStringLiteral("tavurl://dev:bob@example.org/app/two/c");
    const QString nobody = QStringLiteral("tavurl://dev:eve@example.org/app/none/d");

    void SetUp() override {
        ASSERT_EQ(registry_->startReceiver("s1", kBob, a1, true, false), nullptr);
        ASSERT_EQ(registry_->startReceiver("s1", kBob, a2, true, false), nullptr);
        ASSERT_EQ(registry_->startReceiver("s2", kBob, away, true, false), nullptr);
    }
    void TearDown() override { scheduler_->stop(); }

    std::shared_ptr<CountingStream> openPoll(const QString& session, int takes) {
        auto stream = std::make_shared<CountingStream>(takes);
        registry_->openPoll(session, registry_->keyFor(session), stream, QStringLiteral("p"));
        return stream;
    }

    std::shared_ptr<server::DeadlineScheduler> scheduler_ =
        std::make_shared<server::DeadlineScheduler>(QStringLiteral("burst test"));
    std::shared_ptr<PollRegistry> registry_ = std::make_shared<PollRegistry>(PollRegistry::Limits{}, scheduler_);
};

TEST_F(PollRegistryBurstTest, WhatGoesToOnePollAtOnceIsHandedOverTogetherInOrder) {
    const auto poll = openPoll("s1", 100);
    const std::vector<Queued> outcomes =
        registry_->queueAll({{a1, "m1"}, {away, "m2"}, {a2, "m3"}, {nobody, "m4"}, {a1, "m5"}});
    EXPECT_EQ(outcomes, (std::vector<Queued>{Queued::Delivered, Queued::Kept, Queued::Delivered, Queued::Dropped,
                                             Queued::Delivered}));
    EXPECT_EQ(poll->frames(), (QList<QByteArray>{"m1", "m3", "m5"}));
    EXPECT_EQ(poll->handOffs(), 1);

    // The address without a poll got its message held, and a poll of its key takes it.
    const auto later = openPoll("s2", 100);
    EXPECT_EQ(later->frames(), (QList<QByteArray>{"m2"}));
}

TEST_F(PollRegistryBurstTest, WhatAPollThatBreaksOffDidNotTakeIsHeldInOrderForTheNext) {
    const auto first = openPoll("s1", 2);
    ASSERT_EQ(registry_->queue(a1, "m0"), Queued::Delivered);
    const std::vector<Queued> outcomes =
        registry_->queueAll({{a1, "m1"}, {a2, "m2"}, {a1, "m3"}, {a2, "m4"}, {a1, "m5"}});
    EXPECT_EQ(outcomes,
              (std::vector<Queued>{Queued::Delivered, Queued::Kept, Queued::Kept, Queued::Kept, Queued::Kept}));
    EXPECT_EQ(first->frames(), (QList<QByteArray>{"m0", "m1"}));
    EXPECT_EQ(registry_->openPollCount(), 0) << "the poll that refused is over";

    // A next poll that again takes only part leaves the rest held, each address's in order; the
    // one after takes what is left in one hand-off.
    const auto second = openPoll("s1", 2);
    EXPECT_EQ(second->frames(), (QList<QByteArray>{"m3", "m5"}));
    const auto third = openPoll("s1", 100);
    EXPECT_EQ(third->frames(), (QList<QByteArray>{"m2", "m4"}));
    EXPECT_EQ(third->handOffs(), 1);
    EXPECT_EQ(registry_->queuedBytes(), 0);
}

// A numbered fan-out's copies for one poll go to it in one buffer, each made for its address and
// id; those held are made whole for the next poll, and a poll that refuses the buffer leaves all of
// them held in order.
TEST_F(PollRegistryBurstTest, AFanOutsCopiesForOnePollGoInOneBufferAndTheHeldOnesComeWhole) {
    auto message = std::make_shared<NetworkMessageXml>(QString(), QStringLiteral("SendData"),
                                                       QStringLiteral("MsgTypeRequest"), QStringLiteral("s"));
    message->addPayload(QStringLiteral("content"), QStringLiteral("contentMsgStr"));
    const server::FanOutMessage fanOut(message, true);
    const auto copy = [&](const QString& address, const QString& id) {
        return fanOut.encodeFor(address, id);
    };

    // An address its copy must escape is encoded whole.
    const QString escaped = QStringLiteral("tavurl://dev:bob@example.org/app/one/x?a=1&b=2");
    ASSERT_EQ(registry_->startReceiver("s1", kBob, escaped, true, false), nullptr);
    const auto poll = openPoll("s1", 100);
    EXPECT_EQ(
        registry_->queueFanOut(fanOut, {{a1, "1"}, {away, "2"}, {escaped, "8"}, {a2, "3"}, {nobody, "4"}}),
        (std::vector<Queued>{Queued::Delivered, Queued::Kept, Queued::Delivered, Queued::Delivered,
                             Queued::Dropped}));
    EXPECT_EQ(poll->frames(), (QList<QByteArray>{copy(a1, "1"), copy(escaped, "8"), copy(a2, "3")}));
    EXPECT_TRUE(poll->frames().at(1).contains("a=1&amp;b=2"));
    EXPECT_EQ(poll->handOffs(), 1);
    EXPECT_EQ(openPoll("s2", 100)->frames(), (QList<QByteArray>{copy(away, "2")}));

    const auto refusing = openPoll("s1", 1);
    EXPECT_EQ(registry_->queueFanOut(fanOut, {{a1, "5"}, {a2, "6"}, {a1, "7"}}),
              (std::vector<Queued>{Queued::Kept, Queued::Kept, Queued::Kept}));
    EXPECT_FALSE(refusing->isOpen()) << "the poll that refused is over";
    EXPECT_FALSE(refusing->frames().contains(copy(a1, "5")));
    EXPECT_EQ(openPoll("s1", 100)->frames(),
              (QList<QByteArray>{copy(a1, "5"), copy(a1, "7"), copy(a2, "6")}));
    EXPECT_EQ(registry_->queuedBytes(), 0);
}

} // namespace
} // namespace tavmesh::test
