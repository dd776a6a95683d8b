// The window of a joiner whose room's owner is a room peer in a process of its own, with join
// times short enough for a test.
#pragma once

#include "tests/app/ui/UiFixture.h"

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

    // The owner peer's own folder.
    QTemporaryDir otherSupport_;

private:
    Room::JoinTimes times_;
    Room::JoinTimes previous_{};
};

} // namespace sondrel::test
