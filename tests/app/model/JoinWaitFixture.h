// A joiner of bob's room waiting for his answer, with join times short enough for a test.
#pragma once

#include "tests/app/model/RoomFixture.h"

#include <chrono>

namespace sondrel::test {

class WaitingCallback : public RecordingCallback {
public:
    void ownerDoesNotAnswer() override { calls.add(QStringLiteral("no answer")); }
};

class JoinWait : public RoomFixture {
protected:
    static constexpr auto kWait = std::chrono::milliseconds(800);
    static constexpr auto kRetry = std::chrono::milliseconds(150);

    void SetUp() override {
        RoomFixture::SetUp();
        callback = waiting_;
        previous_ = Room::setJoinTimes({kWait, kRetry});
    }
    void TearDown() override {
        RoomFixture::TearDown();
        Room::setJoinTimes(previous_);
    }
    // A joiner of bob's room, its receiver up and its first request sent.
    void waitForBob() {
        putOthersRoom({carl()});
        ASSERT_TRUE(open());
        room->connectSelf();
    }
    QStringList requests() const { return session->topic->calls.calls("publish AUTHORIZE " + me()); }

    std::shared_ptr<WaitingCallback> waiting_ = std::make_shared<WaitingCallback>();

private:
    Room::JoinTimes previous_{};
};

} // namespace sondrel::test
