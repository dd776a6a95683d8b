/*
 * Checks the unit that stands between a sound device and the receiver of captured voice, with a
 * fake device in place of the real one. For playback the tests put bytes in with addReceivedData
 * and pull periods with getFrames, as a device would. For capture they push bytes with putFrames
 * and wait for 160-byte frames, which reach the sink on another thread. The microphone, speaker
 * and interruption states are static, so they are shared by all units of the process and have to
 * be left cleared for the next test.
 */
#include "app/model/IOAudioUnit.h"
#include "platform/audio/AudioInterruption.h"
#include "platform/audio/FakeAudioDevice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sondrel {
namespace {

using tavmesh::platform::audio::Direction;
using tavmesh::platform::audio::FakeAudioDevice;

// Collects frames; can hold the capture thread to fill the queue.
struct FrameSink : MicorphoneDataReceiver {
    // Guards frames and hold, which the capture thread and the test's thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QByteArray> frames;
    bool hold = false;
    void microphoneDidReceiveData(const QByteArray& frame) override {
        std::unique_lock lock(mutex);
        // While hold is set the delivery blocks here, so the unit cannot hand over the next frame
        // and its queue fills up.
        changed.wait(lock, [this] { return !hold; });
        frames.push_back(frame);
        changed.notify_all();
    }
    // Answers whether n frames arrived within five seconds. The count is tested before waiting, so
    // frames delivered earlier are not missed.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

// The order of the members matters: the unit is built from the sink and the device and is
// destroyed before them. The teardown comes earlier still, while all three exist.
struct UnitHarness {
    std::shared_ptr<FakeAudioDevice> device = FakeAudioDevice::create(false);
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    IOAudioUnit unit{sink, device->backend()};
    ~UnitHarness() { unit.teardown(); }
};

// Counts upwards from first, so a byte tells its place in the stream. The values wrap at 256: from
// 1, the byte at index 255 is 0.
QByteArray bytes(int count, char first = 0) {
    QByteArray b(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        b[i] = char(first + i);
    }
    return b;
}

// A burst plays once a frame more than the period is buffered, else a period after it came; then
// each period copies what is buffered and fills the rest with silence.
TEST(IOAudioUnitTest, RenderCopiesWhatIsBufferedAndFillsTheRestWithSilence) {
    struct Case {
        int buffered;
        int copiedFirst;
        int copiedThen;
    };
    // With 160 buffered there is no frame more than the period, so the first call is silent and
    // the second plays all. With 500 both calls copy 160 and 180 remain.
    for (const Case c : {Case{0, 0, 0}, Case{100, 0, 100}, Case{160, 0, 160}, Case{320, 160, 160}, Case{500, 160, 160}}) {
        UnitHarness h;
        h.unit.setIODevice(); // one byte a frame
        if (c.buffered > 0) {
            h.unit.addReceivedData(bytes(c.buffered, 1));
        }
        int from = 0;
        for (const int copied : {c.copiedFirst, c.copiedThen}) {
            std::vector<std::uint8_t> out(160, 0xee);
            EXPECT_EQ(h.unit.getFrames(160, out.data()), copied) << c.buffered;
            for (int i = 0; i < 160; ++i) {
                // The expected value goes on counting across periods: with 320 buffered the second
                // one starts at 161 and wraps to 0 at index 95.
                EXPECT_EQ(out[std::size_t(i)], i < copied ? std::uint8_t(1 + from + i) : IOAudioUnit::kSilence)
                    << c.buffered << " at " << i;
            }
            from += copied;
        }
        EXPECT_EQ(h.unit.bufferedBytes(), c.buffered - from);
    }
    UnitHarness h;
    // A missing buffer or a count of zero is answered with 0 frames.
    EXPECT_EQ(h.unit.getFrames(160, nullptr), 0);
    std::uint8_t one = 0;
    EXPECT_EQ(h.unit.getFrames(0, &one), 0);
}

// Periods of 20 ms until nothing more is played.
std::vector<std::uint8_t> playOut(IOAudioUnit& unit) {
    std::vector<std::uint8_t> out;
    std::uint8_t period[160];
    for (qsizetype copied = 160; copied == 160;) {
        copied = unit.getFrames(160, period);
        out.insert(out.end(), period, period + copied);
    }
    return out;
}

TEST(IOAudioUnitTest, APlaybackBufferBeyondItsBoundDropsTheOldestBytes) {
    UnitHarness h;
    h.unit.setIODevice();
    QByteArray full(IOAudioUnit::kPlaybackBound, 'a');
    full[2000] = 'b'; // the first byte that survives
    h.unit.addReceivedData(full);
    // These push out as many bytes from the front, indexes 0 to 1999, so index 2000 is the next to
    // be played.
    h.unit.addReceivedData(QByteArray(2000, 'z'));
    EXPECT_EQ(h.unit.bufferedBytes(), IOAudioUnit::kPlaybackBound);
    // Played in their order (a backlog the speaker then cuts short, from its oldest).
    const auto out = playOut(h.unit);
    ASSERT_GT(out.size(), 160u);
    EXPECT_EQ(out.front(), 'b');
    EXPECT_EQ(out[1], 'a');
    EXPECT_EQ(out.back(), 'z');

    // One addition larger than the bound keeps its newest bytes.
    h.unit.addReceivedData(bytes(IOAudioUnit::kPlaybackBound + 10, 0));
    EXPECT_EQ(h.unit.bufferedBytes(), IOAudioUnit::kPlaybackBound);
    std::uint8_t first = 0;
    h.unit.getFrames(1, &first);
    // The addition counts up from 0 and is ten bytes too long, so 0 to 9 are dropped and 10 comes
    // first.
    EXPECT_EQ(first, std::uint8_t(10));
}

TEST(IOAudioUnitTest, CaptureIsCutIntoFramesInOrderWhateverTheCallbackSizes) {
    UnitHarness h;
    h.unit.setIODevice();
    QByteArray all;
    for (int size : {7, 160, 153, 1, 319, 200}) { // 840 bytes: five frames and 40 left over
        // Goes on counting where the last chunk ended, the second one at 7, so a byte lost or
        // swapped at a joint would show in the comparison.
        const QByteArray chunk = bytes(size, char(all.size()));
        all += chunk;
        h.unit.putFrames(size, reinterpret_cast<const std::uint8_t*>(chunk.constData()));
    }
    ASSERT_TRUE(h.sink->waitFor(5));
    // The 40 bytes left over do not fill a frame, so no sixth delivery follows.
    ASSERT_EQ(h.sink->frames.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(h.sink->frames[std::size_t(k)], all.mid(k * 160, 160)) << k;
    }
    h.unit.putFrames(0, nullptr);
}

TEST(IOAudioUnitTest, AFullCaptureQueueDropsTheAudioOfTheCall) {
    UnitHarness h;
    h.unit.setIODevice();
    // Set before the first frame, so that already the first delivery blocks and the queue cannot
    // drain during the calls.
    h.sink->hold = true;
    const QByteArray frame = bytes(160);
    for (int k = 0; k < 14; ++k) {
        h.unit.putFrames(160, reinterpret_cast<const std::uint8_t*>(frame.constData()));
    }
    // At most nine waiting or being handed over when a call comes: the tenth gets in, the rest not.
    EXPECT_EQ(h.unit.queuedFrames(), IOAudioUnit::kQueueFeedLimit + 1);
    h.sink->release();
    ASSERT_TRUE(h.sink->waitFor(10));
    // The last frame counts as being handed over until its delivery returns, just after the sink has it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.unit.queuedFrames() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(h.unit.queuedFrames(), 0);
    // Ten of the 14 calls got in; the other four are lost and not delivered later.
    EXPECT_EQ(h.sink->frames.size(), 10u);
}

TEST(IOAudioUnitTest, LocalEchoPutsTheCaptureIntoThePlaybackBuffer) {
    UnitHarness h;
    h.unit.setIODevice();
    h.unit.setLoop(true);
    const QByteArray chunk = bytes(50, 3);
    h.unit.putFrames(50, reinterpret_cast<const std::uint8_t*>(chunk.constData()));
    // The echo does not wait for a full frame of 160, and it is done within putFrames, as the
    // count is read without waiting.
    EXPECT_EQ(h.unit.bufferedBytes(), 50);
}

TEST(IOAudioUnitTest, DirectionSwitchesRebuildTheDeviceAsTheFlagsSay) {
    struct Step {
        const char* what;
        bool (IOAudioUnit::*op)();
        // The starts since the harness was made, not those of this step alone: a list equal to the
        // one before means the device was not started again.
        QList<Direction> startsAfter;
        Direction running;
    };
    const Step steps[] = {
        {"speaker on", &IOAudioUnit::startSpeaker, {Direction::Output}, Direction::Output},
        {"speaker again", &IOAudioUnit::startSpeaker, {Direction::Output}, Direction::Output},
        {"microphone on", &IOAudioUnit::startMicrophone, {Direction::Output, Direction::Both}, Direction::Both},
        {"speaker off", &IOAudioUnit::stopSpeaker,
         {Direction::Output, Direction::Both, Direction::Input}, Direction::Input},
        {"microphone off", &IOAudioUnit::stopMicrophone,
         {Direction::Output, Direction::Both, Direction::Input}, Direction::None},
        {"microphone off again", &IOAudioUnit::stopMicrophone,
         {Direction::Output, Direction::Both, Direction::Input}, Direction::None},
    };
    UnitHarness h;
    for (const Step& s : steps) {
        EXPECT_TRUE((h.unit.*s.op)()) << s.what;
        EXPECT_EQ(h.device->starts(), s.startsAfter) << s.what;
        EXPECT_EQ(h.unit.runningDirection(), s.running) << s.what;
    }
    EXPECT_FALSE(IOAudioUnit::microphoneOn());
    EXPECT_FALSE(IOAudioUnit::speakerOn());
}

TEST(IOAudioUnitTest, AFailingDeviceClearsTheFlagItWasSettingAndSaysWhy) {
    UnitHarness h;
    h.device->setFailure("device unplugged");
    // The microphone start reports the failure in its answer, while the speaker start does not; a
    // caller of the latter has to look at speakerOn or deviceProblem.
    EXPECT_FALSE(h.unit.startMicrophone());
    EXPECT_FALSE(IOAudioUnit::microphoneOn());
    EXPECT_TRUE(h.unit.startSpeaker()); // answers yes, as the flag says nothing
    EXPECT_FALSE(IOAudioUnit::speakerOn());
    EXPECT_EQ(h.unit.deviceProblem(), "device unplugged");
    h.device->setFailure(QString());
    EXPECT_TRUE(h.unit.startMicrophone());
    EXPECT_TRUE(h.unit.deviceProblem().isNull());
}

TEST(IOAudioUnitTest, AnInterruptionStopsTheDeviceAndRefusesStartsUntilItEnds) {
    UnitHarness h;
    ASSERT_TRUE(h.unit.startSpeaker());
    ASSERT_TRUE(h.unit.startMicrophone());
    tavmesh::platform::audio::AudioInterruption::raise(true);
    EXPECT_TRUE(IOAudioUnit::interrupted());
    EXPECT_FALSE(IOAudioUnit::microphoneOn());
    EXPECT_FALSE(IOAudioUnit::speakerOn());
    EXPECT_EQ(h.unit.runningDirection(), Direction::None);
    // Taken before the refused calls, so a device opened and closed again at once would still be
    // noticed.
    const int starts = int(h.device->starts().size());
    EXPECT_FALSE(h.unit.startSpeaker());
    EXPECT_FALSE(h.unit.startMicrophone());
    EXPECT_EQ(h.device->starts().size(), starts);
    // Has to be raised before the test ends: the interruption is shared by the process and would
    // refuse starts in later tests too.
    tavmesh::platform::audio::AudioInterruption::raise(false);
    EXPECT_TRUE(h.unit.startSpeaker());
    EXPECT_EQ(h.unit.runningDirection(), Direction::Output);
}

} // namespace
} // namespace sondrel

namespace sondrel {
namespace {

// The capture thread may hold the last reference to the unit's owner when the room lets go of it.
struct Owner : MicorphoneDataReceiver {
    std::unique_ptr<IOAudioUnit> unit;
    // Pointers to the test's own variables, because the mutex and the condition are still used
    // while the owner is being destroyed.
    std::mutex* mutex = nullptr;
    std::condition_variable* changed = nullptr;
    bool* inside = nullptr;
    bool* released = nullptr;
    bool* destroyed = nullptr;
    void microphoneDidReceiveData(const QByteArray&) override {
        std::unique_lock lock(*mutex);
        *inside = true;
        changed->notify_all();
        changed->wait(lock, [this] { return *released; });
    }
    ~Owner() override {
        // Runs on the capture thread, so the unit cannot wait here for that thread to end. The
        // flag is set only once this returns.
        unit.reset();
        std::lock_guard lock(*mutex);
        *destroyed = true;
        changed->notify_all();
    }
};

TEST(IOAudioUnitTest, TheUnitMayGoWithItsOwnerOnTheCaptureThread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false, destroyed = false;
    auto device = FakeAudioDevice::create(false);
    auto owner = std::make_shared<Owner>();
    owner->mutex = &mutex;
    owner->changed = &changed;
    owner->inside = &inside;
    owner->released = &released;
    owner->destroyed = &destroyed;
    // Owner and unit know each other. If the unit kept a counted reference they would hold each
    // other alive and destroyed would stay false.
    owner->unit = std::make_unique<IOAudioUnit>(owner, device->backend());
    owner->unit->setIODevice();
    const QByteArray frame(160, 'x');
    owner->unit->putFrames(160, reinterpret_cast<const std::uint8_t*>(frame.constData()));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return inside; }));
    // Unlocked before the reset: if this were the last reference after all, the destructor would
    // run here and lock the same mutex.
    lock.unlock();
    owner.reset(); // the capture thread now holds the last reference
    lock.lock();
    released = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return destroyed; }));
}

} // namespace
} // namespace sondrel
