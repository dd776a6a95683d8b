#pragma once

#include "app/model/MicorphoneDataReceiver.h"
#include "app/model/VoiceMixer.h"
#include "core/LoggableObject.h"
#include "platform/audio/AudioBackend.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sondrel {

// The member's audio input and output: a sound device started in the direction the process-wide
// microphone and speaker flags say, the playback buffer of received voice (a short ring per talker,
// mixed for the speaker), and the capture queue that cuts captured audio into 160-byte frames for
// the voice manager.
//
// Threads: the device's audio thread runs `captured` and `render` (hence putFrames and getFrames);
// the capture thread ("voice capture") hands frames to the receiver one after the other, so frames
// leave in capture order; the direction switches come from the main thread, the streaming receiver
// (addReceivedData) and the interruption signal. Locks: the process-wide unit lock (recursive)
// around start, stop, the direction switches and the three process-wide flags; the playback
// buffer's lock, a leaf, around the talkers' rings, the capture accumulator and the capture queue;
// the audio callbacks take only that one.
class IOAudioUnit : public tavmesh::platform::audio::AudioIO, public tavmesh::LoggableObject {
public:
    // Each talker's playback buffer.
    static constexpr qsizetype kPlaybackBound = VoiceMixer::kTalkerBufferBytes;
    static constexpr qsizetype kFrameBytes = 160;       // 20 ms
    // Captured audio is queued only while at most this many frames wait or are being handed over.
    static constexpr int kQueueFeedLimit = 9;
    // The A-law code of a zero sample: what the speaker gets where nothing is buffered (a zero byte
    // would decode to a loud negative level).
    static constexpr std::uint8_t kSilence = VoiceMixer::kSilence;
    static constexpr const char* kStatusNotZero = "Status not 0! %1\n";
    static constexpr const char* kMicroStart = "the micro start with :%1";
    static constexpr const char* kMicroStop = "the micro stop with :%1";

    explicit IOAudioUnit(std::weak_ptr<MicorphoneDataReceiver> callback,
                         std::unique_ptr<tavmesh::platform::audio::AudioBackend> backend = tavmesh::platform::audio::AudioBackend::create());
    ~IOAudioUnit() override;
    IOAudioUnit(const IOAudioUnit&) = delete;
    IOAudioUnit& operator=(const IOAudioUnit&) = delete;

    bool start();
    bool stop();
    bool startSpeaker();
    bool stopSpeaker();
    bool startMicrophone();
    bool stopMicrophone();
    // Stops the device and clears the microphone and speaker flags: a later unit of this process
    // starts from nothing.
    void teardown();
    bool setIODevice();
    bool checkStatus(int status);

    // Fills frames bytes of dest with the talkers' voice mixed, silence where nobody has any; the
    // most bytes taken from one talker.
    qsizetype getFrames(qsizetype frames, std::uint8_t* dest);
    void putFrames(qsizetype frames, const std::uint8_t* bytes);
    // One talker's received audio (a null talker: the one voice of a caller that names none);
    // dropped when the most talkers are heard already.
    void addReceivedData(const QByteArray& data, const QString& talker = QString());
    void sendMicrophoneNotification(const QByteArray& frame);
    // Called with each received chunk once it is in the playback buffer (measurements).
    using ReceivedObserver = std::function<void(const QByteArray& data)>;
    void setReceivedObserver(ReceivedObserver observer);
    // Fire and forget; heard only while the device runs.
    void playSound(const tavmesh::platform::audio::Sound* sound);

    std::weak_ptr<MicorphoneDataReceiver> callback() const;
    void setCallback(std::weak_ptr<MicorphoneDataReceiver> callback);
    int nbBytesByFrame() const { return nbBytesByFrame_; }
    bool loop() const { return loop_.load(); }
    void setLoop(bool loop) { loop_.store(loop); }
    tavmesh::platform::audio::Direction runningDirection() const;
    // Why the last start failed, or else why the microphone last failed to start (until it starts:
    // a speaker that works says nothing of it); null when both work.
    QString deviceProblem() const;
    // The most bytes one talker has waiting, and how many talkers have voice waiting.
    qsizetype bufferedBytes() const;
    int bufferedTalkers() const;
    // Frames waiting in the capture queue or being handed over.
    int queuedFrames() const;

    // The process-wide flags.
    static bool microphoneOn();
    static bool speakerOn();
    static bool interrupted();
    static void audioInterruptionListener(bool began);

    // AudioIO, on the device's thread.
    void captured(const std::uint8_t* alaw, std::size_t count) override;
    void render(std::uint8_t* alaw, std::size_t count) override;
    void renderLinear(std::int16_t* pcm, std::size_t count) override;

private:
    static constexpr int kQueueSlots = 64;

    std::unique_ptr<tavmesh::platform::audio::AudioBackend> backend_;
    int nbBytesByFrame_ = 0;
    std::atomic<bool> loop_{false};
    QString problem_;
    QString microphoneProblem_;
    std::chrono::steady_clock::time_point lastFailure_{};

    // What the capture thread uses, shared with it: the last owner of the voice manager may be that
    // thread itself, which then outlives the unit by the end of one hand-over.
    struct CaptureState {
        std::mutex callbackMutex;
        std::weak_ptr<MicorphoneDataReceiver> callback;
        ReceivedObserver observer;
        // The playback buffer's lock; it also guards the members below and the unit's mixer.
        std::mutex bufferMutex;
        std::condition_variable ready;
        std::unique_ptr<std::array<std::uint8_t, kFrameBytes>[]> queue; // ring of kQueueSlots frames
        int queueStart = 0;
        int queueSize = 0;
        int handing = 0; // frames taken by the capture thread and not yet handed over
        bool ending = false;
    };
    static void captureLoop(const std::shared_ptr<CaptureState>& state);
    static void handOver(CaptureState& state, const QByteArray& frame);

    const std::shared_ptr<CaptureState> capture_;
    std::mutex& bufferMutex_;
    // Guarded by bufferMutex_.
    VoiceMixer mixer_;
    bool talkerLimitLogged_ = false;
    std::array<std::uint8_t, kFrameBytes> accumulator_{};
    qsizetype accumulated_ = 0;

    std::thread captureThread_;
};

} // namespace sondrel
