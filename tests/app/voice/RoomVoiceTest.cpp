/*
 * Follows one member through a voice room: opening, admission by a CONNECT event, hearing, talking
 * and leaving. The fixture keeps the manager that the room creates through its factory, so the
 * test can hand packets to it directly and read its audio unit. The fakes show which destinations
 * were added and which directions the device was started in.
 */
#include "tests/app/model/RoomFixture.h"
#include "tests/app/voice/VoiceFakes.h"

#include "app/model/RtpPacket.h"

namespace sondrel::test {
namespace {

using tavmesh::platform::audio::Direction;

// The room with its real voice manager (the middleware and the sound device faked).
class RoomVoiceTest : public RoomFixture {
protected:
    std::shared_ptr<StreamingManager> openWithVoice() {
        room = Room::open(QStringLiteral("lobby"), callback, session,
                          [this](const QString& name, const VoiceIdentity& identity,
                                 const std::weak_ptr<RoomCallback>& cb, const std::weak_ptr<VoiceRoom>& voiceRoom) {
                              manager = StreamingManager::create(name, identity, cb, voiceRoom, fakes.endpoints());
                              return manager;
                          });
        // Set by the factory during Room::open; it stays null if the room never calls it, which
        // the test asserts.
        return manager;
    }
    voicetest::MiddlewareFakes fakes;
    std::shared_ptr<StreamingManager> manager;
};

QByteArray packet() { return RtpPacket(QByteArray(160, 0x11), 0, 1, 0).rtpPacketData(); }

TEST_F(RoomVoiceTest, AnAdmittedMemberSendsToTheOthersAndHearsOnlyThem) {
    putOthersRoom({carl()});
    ASSERT_TRUE(openWithVoice());
    EXPECT_EQ(manager->receiverURL(), me());
    room->handleEvent(event("CONNECT", me(), *ownersCopy({bob(), carl(), me()})));
    ASSERT_TRUE(room->isAuthorized());
    // The event lists the member itself as well; only the other two become destinations.
    EXPECT_EQ(fakes.sender->added, (QStringList{bob(), carl()}));
    EXPECT_EQ(fakes.device->starts(), QList<Direction>{Direction::Output});

    const QString dave = address(QStringLiteral("dave"));
    QString daveSender = dave;
    // Packets carry the sending address of a member, while the room lists the receiving one, hence
    // the replacement.
    daveSender.replace("localReceiver", "localSender");
    manager->receiverReceivedMessage(nullptr, 0, daveSender, packet());
    EXPECT_FALSE(manager->isReceiving());
    QString bobSender = bob();
    bobSender.replace("localReceiver", "localSender");
    manager->receiverReceivedMessage(nullptr, 0, bobSender, packet());
    EXPECT_TRUE(manager->isReceiving());
    // The payload alone is buffered, without the packet's header.
    EXPECT_EQ(manager->audioUnit().bufferedBytes(), 160);

    EXPECT_TRUE(room->startMicrophone(true));
    EXPECT_EQ(manager->audioUnit().runningDirection(), Direction::Input); // talking stops the speaker
    manager->receiverReceivedMessage(nullptr, 1, bobSender, packet());
    EXPECT_EQ(manager->audioUnit().runningDirection(), Direction::Both); // until bob's voice comes in
    room->leaveRoom();
    EXPECT_FALSE(IOAudioUnit::microphoneOn());
    EXPECT_TRUE(fakes.sender->stopped.load());
}

} // namespace
} // namespace sondrel::test
