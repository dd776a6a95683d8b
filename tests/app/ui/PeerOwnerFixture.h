// The window of a joiner whose room's owner is a room peer in a process of its own, with join
// times short enough for a test.
#pragma once

#include "app/ui/CreateChannelViewController.h"
#include "tests/app/ui/UiFixture.h"

#include <QPushButton>
#include <QTemporaryDir>

namespace sondrel::test {

class PeerOwnerFixture : public UiFixture {
protected:
    explicit PeerOwnerFixture(Room::JoinTimes times) : times_(times) {}

    void SetUp() override {
        UiFixture::SetUp();
        previous_ = Room::setJoinTimes(times_);
    }
    void TearDown() override {
        UiFixture::TearDown();
        Room::setJoinTimes(previous_);
    }
    // Opens the room from the create screen, until the screen has its room.
    RoomScreenViewController* join(const QString& room) {
        return openRoom(room, [](RoomScreenViewController* screen) { return screen->room() != nullptr; });
    }
    // The first alert shown within the time, or null.
    AlertView* waitForAlert(std::chrono::milliseconds timeout) {
        AlertView* alert = nullptr;
        waitUntil(
            [&] {
                alert = lastAlert();
                return alert != nullptr;
            },
            timeout);
        return alert;
    }
    // OK under the alert of a room that ended: back where the room was opened from, no alert left.
    void backOutOfTheRoom(AlertView* alert) {
        alert->button(0)->click();
        ASSERT_TRUE(waitUntil([&] { return top<CreateChannelViewController>() != nullptr; }));
        EXPECT_TRUE(waitUntil([&] { return alerts().isEmpty(); }));
    }

    // The owner peer's own folder.
    QTemporaryDir otherSupport_;

private:
    Room::JoinTimes times_;
    Room::JoinTimes previous_{};
};

} // namespace sondrel::test
