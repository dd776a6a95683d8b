/*
 * Moves voice between a sound device and the rest of the program. Captured bytes are cut into
 * frames, queued in a ring and handed to the receiver by a thread of the unit's own; received
 * bytes go into the mixer, from which the device's callbacks pull them. The speaker and microphone
 * switches change process-wide flags and restart the backend in the direction the flags then give.
 * The process lock and the buffer lock are not held together here, and receivers and observers are
 * called with neither the buffer nor the callback lock held.
 */
#include "app/model/IOAudioUnit.h"

#include "platform/audio/AudioInterruption.h"
#include "platform/audio/AudioLibraryMessages.h"

#include <algorithm>
#include <cstring>

namespace sondrel {

using tavmesh::platform::audio::Direction;

namespace {

// The process-wide part: one set of flags for every unit, under one lock, and the unit an
// interruption stops.
struct ProcessAudio {
    // Recursive because the switches hold it while they call start(), which locks it again and
    // calls stop(), which locks it a third time.
    std::recursive_mutex mutex;
    bool microphone = false;
    bool speaker = false;
    bool interrupted = false;
    // Not owned. The destructor and teardown() clear it under the lock, so an interruption cannot
    // reach a unit that is gone.
    IOAudioUnit* current = nullptr;
};

ProcessAudio& process() {
    static ProcessAudio p;
    return p;
}

constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

} // namespace

IOAudioUnit::IOAudioUnit(std::weak_ptr<MicorphoneDataReceiver> callback,
                         std::unique_ptr<tavmesh::platform::audio::AudioBackend> backend)
    : tavmesh::LoggableObject(QStringLiteral("IOAudioUnit")),
      backend_(std::move(backend)),
      capture_(std::make_shared<CaptureState>()),
      bufferMutex_(capture_->bufferMutex) {
    // One sink serves the whole process. The lambda captures the log and not the unit, so it stays
    // usable after the unit that installed it has ended.
    static std::once_flag chatter;
    std::call_once(chatter, [] {
        // The sound libraries' own messages: kept for whoever reads the log at debug level.
        tavmesh::platform::audio::AudioLibraryMessages::setSink(
            [log = tavmesh::TavLogger::getLogFor(QStringLiteral("IOAudioUnit"))](const QString& line) {
                log->debugMessage(line, "soundLibrary");
            });
    });
    capture_->callback = std::move(callback);
    capture_->queue.reset(new std::array<std::uint8_t, kFrameBytes>[kQueueSlots]);
    // Started last, when the receiver and the ring it uses are in place. It captures the shared
    // state instead of the unit, which may end first.
    captureThread_ = std::thread([state = capture_] { captureLoop(state); });
}

IOAudioUnit::~IOAudioUnit() {
    {
        std::lock_guard lock(process().mutex);
        stop();
        if (process().current == this) {
            process().current = nullptr;
        }
    }
    {
        // Set under the lock the capture thread waits with: otherwise the thread could test its
        // condition, miss the notification and sleep on, and the join below would not return.
        std::lock_guard lock(bufferMutex_);
        capture_->ending = true;
    }
    capture_->ready.notify_all();
    // The unit may be destroyed from inside a hand-over, on the capture thread itself; a thread
    // that joins itself gets an exception.
    if (captureThread_.get_id() == std::this_thread::get_id()) {
        captureThread_.detach(); // ends once this hand-over returns, on the state it shares
    } else {
        captureThread_.join();
    }
}

bool IOAudioUnit::microphoneOn() {
    std::lock_guard lock(process().mutex);
    return process().microphone;
}

bool IOAudioUnit::speakerOn() {
    std::lock_guard lock(process().mutex);
    return process().speaker;
}

bool IOAudioUnit::interrupted() {
    std::lock_guard lock(process().mutex);
    return process().interrupted;
}

// The device is taken from us: the unit stops and both flags clear; nothing restarts until the
// interruption ends and the next switch asks.
void IOAudioUnit::audioInterruptionListener(bool began) {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    if (began) {
        p.interrupted = true;
        p.microphone = false;
        p.speaker = false;
        if (p.current != nullptr) {
            p.current->stop();
        }
    } else {
        p.interrupted = false;
    }
}

bool IOAudioUnit::checkStatus(int status) {
    if (status != 0) {
        log()->infoMessage(QString::fromLatin1(kStatusNotZero).arg(status), __func__);
        return false;
    }
    return true;
}

// Expects the process lock to be held, as start() does: it reads the flags and sets the current
// unit without locking.
bool IOAudioUnit::setIODevice() {
    auto& p = process();
    p.current = this;
    tavmesh::platform::audio::AudioInterruption::setListener(&IOAudioUnit::audioInterruptionListener);
    nbBytesByFrame_ = 1;
    const Direction direction = tavmesh::platform::audio::directionOf(p.microphone, p.speaker);
    if (!backend_->start(direction, this)) {
        problem_ = backend_->lastError();
        lastFailure_ = std::chrono::steady_clock::now();
        // Kept apart from the general problem: if a start with the microphone fails and a
        // speaker-only start then succeeds, problem_ is cleared but deviceProblem() still tells
        // why the microphone failed.
        if (tavmesh::platform::audio::hasInput(direction)) {
            microphoneProblem_ = problem_;
        }
        log()->infoMessage(QStringLiteral("sound device: %1").arg(problem_), __func__);
        return checkStatus(-1);
    }
    problem_.clear();
    if (tavmesh::platform::audio::hasInput(direction)) {
        microphoneProblem_.clear();
    }
    return true;
}

bool IOAudioUnit::start() {
    std::lock_guard lock(process().mutex);
    // The device may be running in another direction: when the speaker is on and the microphone
    // joins, it has to stop before it can start with both.
    stop();
    return setIODevice();
}

bool IOAudioUnit::stop() {
    std::lock_guard lock(process().mutex);
    backend_->stop();
    return true;
}

bool IOAudioUnit::startSpeaker() {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    if (p.interrupted) {
        return false;
    }
    if (!p.speaker) {
        // Set before start(), since setIODevice() derives the direction from the flags; taken back
        // on failure, so that the next call tries the device again.
        p.speaker = true;
        if (!start()) {
            p.speaker = false;
        }
    }
    return true;
}

bool IOAudioUnit::stopSpeaker() {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    if (!p.speaker) {
        return true;
    }
    // Cleared first, so that a restart for the microphone picks a direction without the speaker.
    // The device stops for good only when neither flag is left.
    p.speaker = false;
    return p.microphone ? start() : stop();
}

bool IOAudioUnit::startMicrophone() {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    if (p.interrupted) {
        return false;
    }
    if (!p.microphone) {
        p.microphone = true;
        if (!start()) {
            p.microphone = false;
        }
        log()->infoMessage(QString::fromLatin1(kMicroStart).arg(int(p.microphone)), __func__);
    }
    return p.microphone;
}

bool IOAudioUnit::stopMicrophone() {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    if (!p.microphone) {
        return true;
    }
    p.microphone = false;
    log()->infoMessage(QString::fromLatin1(kMicroStop).arg(0), __func__);
    return p.speaker ? start() : stop();
}

void IOAudioUnit::teardown() {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    stop();
    p.microphone = false;
    p.speaker = false;
    if (p.current == this) {
        p.current = nullptr;
    }
}

Direction IOAudioUnit::runningDirection() const {
    std::lock_guard lock(process().mutex);
    return backend_->direction();
}

QString IOAudioUnit::deviceProblem() const {
    std::lock_guard lock(process().mutex);
    return problem_.isEmpty() ? microphoneProblem_ : problem_;
}

void IOAudioUnit::playSound(const tavmesh::platform::audio::Sound* sound) {
    std::lock_guard lock(process().mutex);
    if (sound != nullptr && backend_->direction() != Direction::None) {
        backend_->playSound(sound);
    }
}

std::weak_ptr<MicorphoneDataReceiver> IOAudioUnit::callback() const {
    std::lock_guard lock(capture_->callbackMutex);
    return capture_->callback;
}

void IOAudioUnit::setCallback(std::weak_ptr<MicorphoneDataReceiver> callback) {
    std::lock_guard lock(capture_->callbackMutex);
    capture_->callback = std::move(callback);
}

qsizetype IOAudioUnit::getFrames(qsizetype frames, std::uint8_t* dest) {
    if (dest == nullptr || frames <= 0) {
        return 0;
    }
    std::lock_guard lock(bufferMutex_);
    // The frame size is 0 until setIODevice() has run; the floor of 1 makes a frame count as one
    // byte until then.
    return mixer_.render(dest, frames * std::max(nbBytesByFrame_, 1));
}

void IOAudioUnit::putFrames(qsizetype frames, const std::uint8_t* bytes) {
    if (bytes == nullptr || frames <= 0) {
        return;
    }
    const qsizetype n = frames * std::max(nbBytesByFrame_, 1);
    bool queued = false;
    {
        std::lock_guard lock(bufferMutex_);
        // Loopback offers the captured audio to the mixer under a null talker, before the queue
        // check, so a full queue does not silence it.
        if (loop_.load()) {
            mixer_.add(QString(), bytes, n);
        }
        CaptureState& c = *capture_;
        // Frames being handed over count too: 8 waiting and 1 in hand make 9, so audio is still
        // taken, while at 10 the whole chunk is dropped. A partly filled accumulator stays and is
        // continued by the next accepted chunk.
        if (c.queueSize + c.handing > kQueueFeedLimit) {
            return; // the queue is full: this audio is dropped
        }
        // The fill level survives between calls, so chunks need not match the frame size: 240
        // bytes into an empty accumulator queue one frame and leave 80 bytes, and the next 80
        // complete a second.
        for (qsizetype i = 0; i < n; ++i) {
            accumulator_[std::size_t(accumulated_++)] = bytes[i];
            if (accumulated_ == kFrameBytes) {
                accumulated_ = 0;
                // A single large chunk can run past the feed limit, so the ring's own end is
                // checked as well; a frame that finds all 64 slots taken is lost. The write
                // position wraps: start 60 and size 10 give slot 6.
                if (c.queueSize < kQueueSlots) {
                    c.queue[std::size_t((c.queueStart + c.queueSize) % kQueueSlots)] = accumulator_;
                    ++c.queueSize;
                    queued = true;
                }
            }
        }
    }
    // Notified after the lock is released, so the woken thread does not block on it at once. One
    // notification is enough for several frames, because the loop tests the queue size again
    // before it sleeps.
    if (queued) {
        capture_->ready.notify_one();
    }
}

void IOAudioUnit::captureLoop(const std::shared_ptr<CaptureState>& state) {
    CaptureState& c = *state;
    std::unique_lock lock(c.bufferMutex);
    for (;;) {
        c.ready.wait(lock, [&c] { return c.ending || c.queueSize > 0; });
        // Tested before the queue, so frames still waiting when the unit ends are not handed over.
        if (c.ending) {
            return;
        }
        const auto& slot = c.queue[std::size_t(c.queueStart)];
        // A deep copy, made before the slot is given up: once the lock is released, putFrames()
        // may write over it.
        QByteArray frame(reinterpret_cast<const char*>(slot.data()), kFrameBytes);
        c.queueStart = (c.queueStart + 1) % kQueueSlots;
        --c.queueSize;
        // Keeps the frame counted for the feed limit and queuedFrames() while the lock is
        // released, so a slow receiver holds back new audio.
        ++c.handing;
        lock.unlock();
        handOver(c, frame);
        lock.lock();
        --c.handing;
    }
}

void IOAudioUnit::handOver(CaptureState& state, const QByteArray& frame) {
    // The strong pointer keeps the receiver alive during the call, and calling it outside the lock
    // lets it use setCallback() without a deadlock.
    std::shared_ptr<MicorphoneDataReceiver> receiver;
    {
        std::lock_guard lock(state.callbackMutex);
        receiver = state.callback.lock();
    }
    if (receiver) {
        receiver->microphoneDidReceiveData(frame);
    }
}

void IOAudioUnit::sendMicrophoneNotification(const QByteArray& frame) { handOver(*capture_, frame); }

void IOAudioUnit::addReceivedData(const QByteArray& data, const QString& talker) {
    if (data.isNull()) {
        return;
    }
    {
        // After a failed start, a packet tries the device again at most once a second.
        std::lock_guard lock(process().mutex);
        if (problem_.isEmpty() || std::chrono::steady_clock::now() - lastFailure_ >= kRetryAfterFailure) {
            startSpeaker();
        }
    }
    bool logLimit = false;
    {
        std::lock_guard lock(bufferMutex_);
        if (!mixer_.add(talker, reinterpret_cast<const std::uint8_t*>(data.constData()), data.size())) {
            // Reads the flag before setting it, so a unit warns only at its first refusal. The
            // warning is written after the buffer lock is released, so the audio callbacks do not
            // wait for the log.
            logLimit = !talkerLimitLogged_;
            talkerLimitLogged_ = true;
        }
    }
    if (logLimit) {
        log()->warnMessage(QStringLiteral("%1 talkers heard at once already: %2 is not played")
                               .arg(VoiceMixer::kMaxTalkers)
                               .arg(talker),
                           __func__);
    }
    // Copied under the lock and called outside it, so an observer may replace itself through
    // setReceivedObserver().
    ReceivedObserver observer;
    {
        std::lock_guard lock(capture_->callbackMutex);
        observer = capture_->observer;
    }
    if (observer) {
        observer(data);
    }
}

void IOAudioUnit::setReceivedObserver(ReceivedObserver observer) {
    std::lock_guard lock(capture_->callbackMutex);
    capture_->observer = std::move(observer);
}

qsizetype IOAudioUnit::bufferedBytes() const {
    std::lock_guard lock(bufferMutex_);
    return mixer_.buffered();
}

int IOAudioUnit::bufferedTalkers() const {
    std::lock_guard lock(bufferMutex_);
    return mixer_.talkers();
}

int IOAudioUnit::queuedFrames() const {
    std::lock_guard lock(bufferMutex_);
    return capture_->queueSize + capture_->handing;
}

void IOAudioUnit::captured(const std::uint8_t* alaw, std::size_t count) { putFrames(qsizetype(count), alaw); }

void IOAudioUnit::render(std::uint8_t* alaw, std::size_t count) { getFrames(qsizetype(count), alaw); }

void IOAudioUnit::renderLinear(std::int16_t* pcm, std::size_t count) {
    std::lock_guard lock(bufferMutex_);
    mixer_.renderLinear(pcm, qsizetype(count));
}

} // namespace sondrel
