#pragma once

#include "app/model/RoomCallback.h"

#include <QPointer>
#include <memory>

namespace sondrel {

class RoomScreenViewController;

// The room screen as the room's callback: each report, from whatever thread, is handed to the main
// thread without waiting and applied there if the screen still exists, in the order of the reports.
class RoomScreenCallback : public RoomCallback, public std::enable_shared_from_this<RoomScreenCallback> {
public:
    explicit RoomScreenCallback(RoomScreenViewController* screen);

    void userAskToJoinRomm(const QString& memberAddress) override;
    void userJoinRoom() override;
    void userLeftRoom() override;
    void memberLeftRoom(const QString& memberAddress) override;
    void userCloseRoom() override;
    void userRejectFromRoom(const QString& memberAddress) override;
    void ownerDoesNotAnswer() override;
    void ownerHasGone() override;
    void receivingData(bool receiving, const QString& talkerAddress) override;
    void roomChangeProperty(int property, bool status) override;
    void voiceDeviceProblem(const QString& problem) override;
    void serverReachable(bool reachable) override;

private:
    template <typename Apply>
    void onMainThread(Apply apply);

    // Read on the main thread only.
    QPointer<RoomScreenViewController> screen_;
};

} // namespace sondrel
