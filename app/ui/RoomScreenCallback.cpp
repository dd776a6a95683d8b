/*
 * Carries the room's reports to the room screen. Each override packs its arguments by value into a
 * function that takes the screen, because the caller's strings may be gone when it runs, and
 * onMainThread posts it. The caller goes on before the screen has changed and gets no result.
 */
#include "app/ui/RoomScreenCallback.h"

#include "app/ui/RoomScreenViewController.h"
#include "platform/runloop/RunLoop.h"

namespace sondrel {

RoomScreenCallback::RoomScreenCallback(RoomScreenViewController* screen) : screen_(screen) {}

// Through the main run loop, whose hand-off race checks see (a queued call goes through Qt's own
// queue, which they do not).
template <typename Apply>
void RoomScreenCallback::onMainThread(Apply apply) {
    // The posted function holds a shared pointer to this object, which therefore outlives the wait
    // in the run loop; this needs an object owned by a std::shared_ptr. The screen pointer is
    // looked at inside, where a screen that is gone reads as null and the report is dropped.
    tavmesh::platform::performOnMainThread([self = shared_from_this(), apply = std::move(apply)] {
        if (RoomScreenViewController* screen = self->screen_.data()) {
            apply(screen);
        }
    });
}

void RoomScreenCallback::userAskToJoinRomm(const QString& memberAddress) {
    onMainThread([memberAddress](RoomScreenViewController* s) { s->userAskToJoinRomm(memberAddress); });
}

void RoomScreenCallback::userJoinRoom() {
    onMainThread([](RoomScreenViewController* s) { s->userJoinRoom(); });
}

// The report without a member reaches the same screen method as memberLeftRoom, with a null
// address to tell the two apart.
void RoomScreenCallback::userLeftRoom() {
    onMainThread([](RoomScreenViewController* s) { s->userLeftRoom(QString()); });
}

void RoomScreenCallback::memberLeftRoom(const QString& memberAddress) {
    onMainThread([memberAddress](RoomScreenViewController* s) { s->userLeftRoom(memberAddress); });
}

void RoomScreenCallback::userCloseRoom() {
    onMainThread([](RoomScreenViewController* s) { s->userCloseRoom(); });
}

void RoomScreenCallback::userRejectFromRoom(const QString& memberAddress) {
    onMainThread([memberAddress](RoomScreenViewController* s) { s->userRejectFromRoom(memberAddress); });
}

void RoomScreenCallback::ownerDoesNotAnswer() {
    onMainThread([](RoomScreenViewController* s) { s->ownerDoesNotAnswer(); });
}

void RoomScreenCallback::ownerHasGone() {
    onMainThread([](RoomScreenViewController* s) { s->ownerHasGone(); });
}

void RoomScreenCallback::receivingData(bool receiving, const QString& talkerAddress) {
    onMainThread([receiving, talkerAddress](RoomScreenViewController* s) { s->receivingData(receiving, talkerAddress); });
}

void RoomScreenCallback::roomChangeProperty(int property, bool status) {
    onMainThread([property, status](RoomScreenViewController* s) { s->roomChangeProperty(property, status); });
}

void RoomScreenCallback::voiceDeviceProblem(const QString& problem) {
    onMainThread([problem](RoomScreenViewController* s) { s->voiceDeviceProblem(problem); });
}

void RoomScreenCallback::serverReachable(bool reachable) {
    onMainThread([reachable](RoomScreenViewController* s) { s->serverReachable(reachable); });
}

} // namespace sondrel
