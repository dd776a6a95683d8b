/*
 * Drives the voice manager through a harness of fakes for its room, sender, callback and sound
 * device. Outgoing audio is handed in as 160-byte blocks and looked for at the fake sender.
 * Incoming packets go to receiverReceivedMessage and are followed into the audio unit's buffer and
 * the callback's talker reports. Where silence matters, the tests move the clock with advance and
 * call isReceivingTimer themselves, so no real second passes. The options are set first, since
 * they decide whether a packet is played and whether the talk button works.
 */
#include "tests/app/voice/VoiceFakes.h"

#include "app/model/RtpPacket.h"
#include "communication/StartReceiverAction.h"
#include "core/TAVURL.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"

#include <QScopeGuard>
#include <QtEndian>
#include <gtest/gtest.h>

namespace sondrel::voicetest {
namespace {

using tavmesh::platform::audio::Direction;
using tavmesh::test::waitUntil;

// The timestamp moves on by the 160 payload bytes of a packet, so sequence 2 has 320. The fill
// lets the payloads of two talkers differ.
QByteArray packet(std::uint16_t sequence, char fill = 0x11) {
    RtpPacket p(QByteArray(160, fill), sequence, 7, sequence * 160u);
    return p.rtpPacketData();
}

std::shared_ptr<tavmesh::TAVURL> url(const QString& text) { return tavmesh::TAVURL::create(text); }

TEST(StreamingManagerTest, BuildsTheTwoAddressesAndStartsAStreamingReceiver) {
    VoiceHarness h;
    EXPECT_EQ(h.manager->receiverURL(), VoiceHarness::memberOf("anna"));
    EXPECT_EQ(h.manager->senderURL(), VoiceHarness::senderOf("anna"));
    // The sending address leads back to the member's own; packets arrive under the first, while
    // members are listed under the second.
    EXPECT_EQ(StreamingManager::memberAddressOf(h.manager->senderURL()), h.manager->receiverURL());
    h.manager->launchTheReceiver();
    ASSERT_EQ(h.actions->size(), 1);
    auto action = std::dynamic_pointer_cast<tavmesh::StartReceiverAction>(h.actions->first());
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->isStreaming());
    EXPECT_EQ(action->proxyAddress(), "proxySt");

    // Up: the room announces the member, each time. Failed: started again.
    h.manager->newStatus(0, nullptr);
    h.manager->newStatus(0, nullptr);
    EXPECT_EQ(h.room->announcements.load(), 2);
    // The failed start puts a second action into the queue beside the first.
    h.manager->newStatus(-1, nullptr);
    EXPECT_EQ(h.actions->size(), 2);
}

TEST(StreamingManagerTest, AReceiverUpAfterStopAnnouncesNothing) {
    VoiceHarness h;
    h.manager->launchTheReceiver();
    // The start already queued may still answer after this, as up or as failed, and neither answer
    // may have an effect.
    h.manager->stop();
    h.manager->newStatus(0, nullptr);
    h.manager->newStatus(-1, nullptr);
    EXPECT_EQ(h.room->announcements.load(), 0);
    EXPECT_EQ(h.actions->size(), 1); // no restart either
}

TEST(StreamingManagerTest, DestinationsAreOtherMembersOnly) {
    VoiceHarness h;
    EXPECT_FALSE(h.manager->addReceiver(nullptr));
    // The harness plays anna unless told otherwise, so this is the manager's own address.
    EXPECT_FALSE(h.manager->addReceiver(url(VoiceHarness::memberOf("anna"))));
    EXPECT_FALSE(h.manager->addReceivers({}));
    // Refused destinations create no sender. The first accepted one does, and the later ones share
    // it.
    EXPECT_EQ(h.sendersMade->load(), 0);
    EXPECT_TRUE(h.manager->addReceiver(url(VoiceHarness::memberOf("bob"))));
    EXPECT_TRUE(h.manager->addReceivers({url(VoiceHarness::memberOf("carl"))}));
    EXPECT_EQ(h.sendersMade->load(), 1);
    EXPECT_EQ(h.sender->added, (QStringList{VoiceHarness::memberOf("bob"), VoiceHarness::memberOf("carl")}));
    h.sender->refuse = true;
    // A refusal by the sender is passed on as the answer.
    EXPECT_FALSE(h.manager->addReceiver(url(VoiceHarness::memberOf("dora"))));
}

TEST(StreamingManagerTest, AloneInARoomNothingIsSentAndNoNumberUsed) {
    VoiceHarness h;
    for (int k = 0; k < 5; ++k) {
        h.manager->microphoneDidReceiveData(QByteArray(160, 'x'));
    }
    // Blocks dropped for want of a destination use up no sequence number, so the first listener
    // will not see a gap.
    EXPECT_EQ(h.manager->rtpSequence(), 0u);
    EXPECT_EQ(h.manager->rtpTimestamp(), 0u);
    // Sending goes through the run loop, so the count is read only after the loop had time to
    // deliver something.
    tavmesh::platform::RunLoop::current()->runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(h.sentCount(), 0);
}

TEST(StreamingManagerTest, PacketsAreNumberedInOrderAndTheSequenceWraps) {
    VoiceHarness h;
    ASSERT_TRUE(h.manager->addReceiver(url(VoiceHarness::memberOf("bob"))));
    // One more than 2^16: index 65535 has the highest sequence number and index 65536 begins again
    // at 0, while its timestamp goes on to 10485760.
    constexpr int kPackets = 65537;
    for (int k = 0; k < kPackets; ++k) {
        h.manager->sendRTPData(QByteArray(160, char(k)));
    }
    ASSERT_TRUE(waitUntil([&] { return h.sentCount() == kPackets; }, std::chrono::milliseconds(60000)));
    // Held for the rest of the test, because the packets are read in place.
    std::lock_guard lock(*h.sentMutex);
    struct Case {
        int index;
        std::uint16_t sequence;
        std::uint32_t timestamp;
    };
    for (const Case c : {Case{0, 0, 0}, Case{1, 1, 160}, Case{2, 2, 320}, Case{65535, 65535, 65535u * 160u},
                         Case{65536, 0, 65536u * 160u}}) {
        const QByteArray& p = (*h.sent)[c.index];
        ASSERT_EQ(p.size(), 172);
        // Offsets in the 12-byte header: sequence at 2, timestamp at 4, source at 8; the payload
        // follows at 12.
        EXPECT_EQ(qFromBigEndian<quint16>(p.constData() + 2), c.sequence) << c.index;
        EXPECT_EQ(qFromBigEndian<quint32>(p.constData() + 4), c.timestamp) << c.index;
        EXPECT_EQ(qFromBigEndian<quint32>(p.constData() + 8), h.manager->rtpSsrc());
        EXPECT_EQ(p.at(12), char(c.index));
    }
    for (int k = 1; k < kPackets; ++k) {
        // The cast back to 16 bits lets the wrap count as a step of one: 0 - 65535 is -65535,
        // which becomes 1.
        EXPECT_EQ(quint16(qFromBigEndian<quint16>((*h.sent)[k].constData() + 2) -
                          qFromBigEndian<quint16>((*h.sent)[k - 1].constData() + 2)),
                  1);
    }
}

TEST(StreamingManagerTest, TheTimestampWrapsModuloTwoToTheThirtyTwo) {
    // 2^32 / 160 packets would take too long: the arithmetic is checked on the header instead.
    const RtpPacket p(QByteArray(160, 0), 0, 0, std::uint32_t(0xffffff60u) + 160u);
    // 0xffffff60 lies 160 below 2^32, so the unsigned sum is 0.
    EXPECT_EQ(qFromBigEndian<quint32>(p.rtpPacketData().constData() + 4), 0u);
}

TEST(StreamingManagerTest, OnlyAdmittedMembersAreHeard) {
    // The manager's logger may be older than this test: its level is set, and given back after.
    const auto logger = tavmesh::TavLogger::getLogFor(QStringLiteral("StreamingManager"));
    const int level = logger->currentLevel();
    logger->setCurrentLevel(tavmesh::TavLogger::kLevelInfo);
    // Gives the level back on every way out of the test; the logger is shared and would otherwise
    // keep it for later tests.
    const auto restore = qScopeGuard([&] { logger->setCurrentLevel(level); });
    VoiceHarness h;
    h.manager->setIsSpeaker(true);
    h.manager->setRoomMembers({VoiceHarness::memberOf("anna"), VoiceHarness::memberOf("bob")});
    tavmesh::platform::LogCapture logs;
    for (int k = 0; k < 3; ++k) {
        h.manager->receiverReceivedMessage(nullptr, k, VoiceHarness::senderOf("mallory"), packet(std::uint16_t(k)));
    }
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("anna"), packet(0)); // our own
    EXPECT_FALSE(h.manager->isReceiving());
    EXPECT_EQ(h.manager->audioUnit().bufferedBytes(), 0);
    // Three packets from mallory give one line and the one from anna another.
    EXPECT_EQ(logs.lines().filter("not an admitted member").size(), 2); // once per sender
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob"), packet(0));
    EXPECT_TRUE(h.manager->isReceiving());
    EXPECT_EQ(h.manager->audioUnit().bufferedBytes(), 160);
    // One byte over the limit: the packet is dropped although bob is admitted, so the buffer keeps
    // the 160 bytes from before.
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob"),
                                       QByteArray(StreamingManager::kMaxPacketBytes + 1, 0));
    EXPECT_EQ(h.manager->audioUnit().bufferedBytes(), 160);
}

TEST(StreamingManagerTest, TheWatchdogEndsABurstOneSecondAfterItsLastPacket) {
    VoiceHarness h;
    h.manager->setIsSpeaker(true);
    h.manager->setIsBip(true);
    h.manager->setRoomMembers({VoiceHarness::memberOf("bob")});
    auto receivingLog = [&h] { return h.callback->receivingLog(); };
    const QString bob = VoiceHarness::memberOf("bob");
    struct Step {
        int atMs;
        bool packet; // else the watchdog fires
        QStringList after;
    };
    const Step steps[] = {
        {0, true, {"YES " + bob}},
        {500, true, {"YES " + bob}},
        {1400, false, {"YES " + bob}}, // 0.9 s after the last packet: not yet
        {1500, false, {"YES " + bob, "NO nil"}},
        {1600, false, {"YES " + bob, "NO nil"}}, // disarmed
        {3000, true, {"YES " + bob, "NO nil", "YES " + bob}},
    };
    int now = 0;
    for (const Step& s : steps) {
        // The steps hold absolute times, so the clock moves by the difference to the previous one.
        h.advance(std::chrono::milliseconds(s.atMs - now));
        now = s.atMs;
        if (s.packet) {
            h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob"), packet(0));
        } else {
            h.manager->isReceivingTimer();
        }
        // The log grows over the whole test. The packet at 500 adds nothing, as the burst is
        // already shown, but it moves the end to 1500: at 1400 only 900 ms have passed, and at
        // 1500 exactly 1000, which is enough.
        EXPECT_EQ(receivingLog(), s.after) << "at " << s.atMs;
    }
}

TEST(StreamingManagerTest, TwoTalkersAreEachShownHeardMixedAndEndedByTheirOwnSilence) {
    VoiceHarness h;
    h.manager->setIsSpeaker(true);
    const QString bob = VoiceHarness::memberOf("bob");
    const QString carl = VoiceHarness::memberOf("carl");
    h.manager->setRoomMembers({bob, carl});
    auto receivingLog = [&h] { return h.callback->receivingLog(); };
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob"), packet(0, 0x11));
    h.advance(std::chrono::milliseconds(300));
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("carl"), packet(0, 0x22));
    h.manager->receiverReceivedMessage(nullptr, 1, VoiceHarness::senderOf("bob"), packet(1, 0x11));
    EXPECT_EQ(receivingLog(), (QStringList{"YES " + bob, "YES " + carl}));
    // Side by side in a ring each, not three packets queued in one buffer.
    EXPECT_EQ(h.manager->audioUnit().bufferedTalkers(), 2);
    // Bob's ring holds his two packets, 320 bytes, and Carl's holds 160. The count is 320 and not
    // the sum of 480.
    EXPECT_EQ(h.manager->audioUnit().bufferedBytes(), 320);

    // Carl goes on; Bob's burst ends 1 s after his own last packet, Carl's after his.
    for (int ms = 400; ms <= 2000; ms += 100) {
        h.advance(std::chrono::milliseconds(100));
        h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("carl"), packet(0, 0x22));
        h.manager->isReceivingTimer();
        if (ms == 1200) {
            EXPECT_EQ(receivingLog(), (QStringList{"YES " + bob, "YES " + carl})) << "bob still within his second";
        }
    }
    EXPECT_EQ(receivingLog(), (QStringList{"YES " + bob, "YES " + carl, "NO " + bob}));
    EXPECT_EQ(h.manager->talkers(), QStringList{carl});
    h.advance(std::chrono::milliseconds(1000));
    h.manager->isReceivingTimer();
    // Bob's end is reported by name because Carl is still talking; when the last talker stops the
    // report has no address.
    EXPECT_EQ(receivingLog(), (QStringList{"YES " + bob, "YES " + carl, "NO " + bob, "NO nil"}));
    EXPECT_FALSE(h.manager->isReceiving());
}

TEST(StreamingManagerTest, TalkersBeyondTheLimitAreNeitherShownNorHeard) {
    VoiceHarness h;
    h.manager->setIsSpeaker(true);
    QStringList members;
    // The loop includes the limit itself, which makes one member too many. That one also sends
    // last, when the places are taken.
    for (int t = 0; t <= StreamingManager::kMaxTalkers; ++t) {
        members.append(VoiceHarness::memberOf(QStringLiteral("m%1").arg(t)));
    }
    h.manager->setRoomMembers(members);
    for (int t = 0; t <= StreamingManager::kMaxTalkers; ++t) {
        h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf(QStringLiteral("m%1").arg(t)), packet(0));
    }
    EXPECT_EQ(h.manager->talkers().size(), StreamingManager::kMaxTalkers);
    EXPECT_FALSE(h.manager->talkers().contains(members.last()));
    EXPECT_EQ(h.manager->audioUnit().bufferedTalkers(), StreamingManager::kMaxTalkers);
    std::lock_guard lock(h.callback->mutex);
    // The extra talker is not reported to the callback either.
    EXPECT_EQ(h.callback->receiving.size(), StreamingManager::kMaxTalkers);
}

TEST(StreamingManagerTest, WithTheSpeakerOptionOffPacketsOnlyDriveTheTalkerIndication) {
    VoiceHarness h;
    h.manager->setRoomMembers({VoiceHarness::memberOf("bob")});
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob"), packet(0));
    EXPECT_TRUE(h.manager->isReceiving());
    EXPECT_EQ(h.manager->audioUnit().bufferedBytes(), 0);
    // The device is not even started for a packet that will not be played.
    EXPECT_TRUE(h.device->starts().isEmpty());
}

TEST(StreamingManagerTest, TalkAndReleaseSwitchTheDirections) {
    struct Case {
        const char* what;
        bool micro;
        bool speaker;
        bool answer;
        // The complete list of starts for the case, in order; a call that changes nothing adds no
        // entry.
        QList<Direction> starts;
    };
    const Case cases[] = {
        // Talking stops the speaker; releasing starts it whatever the option.
        {"micro and speaker", true, true, true, {Direction::Output, Direction::Input, Direction::Output}},
        {"micro only", true, false, true, {Direction::Input, Direction::Output}},
        // Without the microphone option the talk button cannot talk.
        {"no micro", false, true, false, {Direction::Output}},
    };
    for (const Case& c : cases) {
        VoiceHarness h;
        h.manager->setIsMicro(c.micro);
        h.manager->setIsSpeaker(c.speaker);
        // Obeys the speaker option: in the case without it this starts nothing and the list begins
        // with the microphone.
        h.manager->startSpeaker(true);
        EXPECT_EQ(h.manager->startMicrophone(true), c.answer) << c.what;
        // Releasing is answered with yes even where the talk was refused. In that case the speaker
        // is still running, so no further start appears.
        EXPECT_TRUE(h.manager->startMicrophone(false)) << c.what;
        EXPECT_EQ(h.device->starts(), c.starts) << c.what;
    }
}

TEST(StreamingManagerTest, VoiceArrivingWhileTalkingTurnsTheSpeakerBackOn) {
    VoiceHarness h;
    h.manager->setIsMicro(true);
    h.manager->setIsSpeaker(true);
    h.manager->setRoomMembers({VoiceHarness::memberOf("bob")});
    ASSERT_TRUE(h.manager->startMicrophone(true));
    h.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob"), packet(0));
    // Talking had left the microphone alone; the incoming packet adds the speaker without ending
    // the talk.
    EXPECT_EQ(h.manager->audioUnit().runningDirection(), Direction::Both);
}

TEST(StreamingManagerTest, OptionsReportTheirPropertyCodes) {
    VoiceHarness h;
    h.manager->setIsMicro(true);
    h.manager->setIsSpeaker(false);
    h.manager->setIsBip(true);
    h.manager->setIsProximity(true);
    std::lock_guard lock(h.callback->mutex);
    // Code and value in the order of the calls: 2 microphone, 1 speaker, 3 bip, 4 proximity.
    // Switching an option off is reported as well.
    EXPECT_EQ(h.callback->properties,
              (QList<std::pair<int, bool>>{{2, true}, {1, false}, {3, true}, {4, true}}));
}

TEST(StreamingManagerTest, ProximityTalksOnlyWithBothOptionsAndTheDesktopHasNoSensor) {
    struct Case {
        bool proximity;
        bool micro;
        bool talks;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        VoiceHarness h;
        // No sensor is watched here, so the test makes the proximity calls itself.
        EXPECT_FALSE(h.manager->proximityMonitored());
        h.manager->setIsProximity(c.proximity);
        h.manager->setIsMicro(c.micro);
        h.manager->proximityChanged(true);
        EXPECT_EQ(IOAudioUnit::microphoneOn(), c.talks) << c.proximity << c.micro;
        // Moving away ends the talk; in the cases that never talked it must leave the microphone
        // off.
        h.manager->proximityChanged(false);
        EXPECT_FALSE(IOAudioUnit::microphoneOn());
    }
}

TEST(StreamingManagerTest, AMissingDeviceIsReportedAndTheTalkButtonFails) {
    VoiceHarness h;
    h.device->setFailure("no sound device");
    h.manager->setIsMicro(true);
    h.manager->setIsSpeaker(true);
    h.manager->startSpeaker(true);
    EXPECT_FALSE(h.manager->startMicrophone(true));
    // From here on the device works, but the reason is kept until the part that failed has
    // started.
    h.device->setFailure(QString());
    h.manager->startSpeaker(true);
    // The speaker works again; the microphone is not known to until it starts.
    EXPECT_EQ(h.manager->audioUnit().runningDirection(), Direction::Output);
    EXPECT_EQ(h.manager->audioUnit().deviceProblem(), "no sound device");
    EXPECT_TRUE(h.manager->startMicrophone(true));
    std::lock_guard lock(h.callback->mutex);
    // The speaker and the microphone fail for the same reason, which is reported once. The second
    // entry, a null text, comes when the microphone starts and clears it.
    ASSERT_EQ(h.callback->problems.size(), 2);
    EXPECT_EQ(h.callback->problems[0], "no sound device");
    EXPECT_TRUE(h.callback->problems[1].isNull());
}

TEST(StreamingManagerTest, WithoutAMicrophoneTalkFailsSaysWhyAndTheMemberStillHears) {
    VoiceHarness h;
    h.device->setInputFailure("no sound input device");
    h.manager->setIsMicro(true);
    h.manager->setIsSpeaker(true);
    h.manager->startSpeaker(true);
    // Talking first stops the speaker; when the input then fails, the speaker has to be started
    // again or the member would hear nothing.
    EXPECT_FALSE(h.manager->startMicrophone(true));
    EXPECT_EQ(h.manager->audioUnit().runningDirection(), Direction::Output) << "the speaker is back on";
    EXPECT_EQ(h.device->capturedPeriods(), 0);
    // Released: still hearing, and the reason stays while the speaker works.
    EXPECT_TRUE(h.manager->startMicrophone(false));
    EXPECT_EQ(h.manager->audioUnit().runningDirection(), Direction::Output);
    std::lock_guard lock(h.callback->mutex);
    // One report for the whole sequence: neither the return of the speaker nor the release clears
    // or repeats the reason.
    EXPECT_EQ(h.callback->problems, QStringList{"no sound input device"});
}

TEST(StreamingManagerTest, StopClearsTheProcessFlagsSoTheNextRoomHearsAndDoesNotCapture) {
    auto device = tavmesh::platform::audio::FakeAudioDevice::create(false);
    {
        VoiceHarness first;
        first.manager->setIsMicro(true);
        first.manager->setIsSpeaker(true);
        ASSERT_TRUE(first.manager->startMicrophone(true)); // leaves while talking
        first.manager->stop();
        // The flags belong to the process and not to the manager, so they would reach the next
        // room if stop left them set.
        EXPECT_FALSE(IOAudioUnit::microphoneOn());
        EXPECT_FALSE(IOAudioUnit::speakerOn());
        EXPECT_EQ(first.manager->audioUnit().runningDirection(), Direction::None);
        // Without destinations no sender need exist; if one was made it has to be stopped.
        EXPECT_TRUE(first.sender->stopped.load() || first.sendersMade->load() == 0);
    }
    VoiceHarness second(QStringLiteral("anna"), QStringLiteral("hall"));
    second.manager->setIsSpeaker(true);
    second.manager->setRoomMembers({VoiceHarness::memberOf("bob", "hall")});
    second.manager->receiverReceivedMessage(nullptr, 0, VoiceHarness::senderOf("bob", "hall"), packet(0));
    // Output alone: with the microphone flag left over from the first room the direction would be
    // Both.
    EXPECT_EQ(second.manager->audioUnit().runningDirection(), Direction::Output);
    EXPECT_EQ(second.manager->audioUnit().bufferedBytes(), 160);
}

TEST(StreamingManagerTest, AStoppedManagerSendsNothingStillQueued) {
    VoiceHarness h;
    ASSERT_TRUE(h.manager->addReceiver(url(VoiceHarness::memberOf("bob"))));
    // Only queued at this point, as the run loop has not run since; stop comes before it can go
    // out.
    h.manager->sendRTPData(QByteArray(160, 0));
    h.manager->stop();
    // Gives the loop time to run what is queued, so a packet that outlived the stop would be
    // counted.
    tavmesh::platform::RunLoop::current()->runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(h.sentCount(), 0);
    EXPECT_TRUE(h.sender->stopped.load());
}

} // namespace
} // namespace sondrel::voicetest
