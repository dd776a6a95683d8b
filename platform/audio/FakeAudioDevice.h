#pragma once

#include "platform/audio/AudioBackend.h"

#include <QFile>
#include <QList>
#include <QString>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavmesh::platform::audio {

// A sound card for tests and demos: its microphone plays a given signal in real time (silence after
// its end), its speaker records what it is given. One device may serve several backends one after
// the other (each direction switch starts a new one); the microphone goes on where it stopped.
//
// Threads: a running backend ticks on a thread of its own every 20 ms (or when the test calls
// `tick`); everything else from any thread. Locks: `mutex_`, a leaf, never held while the backend
// calls its AudioIO.
class FakeAudioDevice : public std::enable_shared_from_this<FakeAudioDevice> {
public:
    static constexpr std::size_t kPeriodFrames = 160; // 20 ms at 8000 Hz
    static constexpr const char* kSignalVariable = "TAVMESH_AUDIO_FAKE_SIGNAL";
    static constexpr const char* kRecordVariable = "TAVMESH_AUDIO_FAKE_RECORD";

    // realTime: a started backend ticks by itself; otherwise only `FakeAudioBackend::tick` moves it.
    static std::shared_ptr<FakeAudioDevice> create(bool realTime);
    // The process's device when $TAVMESH_AUDIO_DEVICE is "fake": it plays the WAV file named by
    // $TAVMESH_AUDIO_FAKE_SIGNAL and records into the WAV file named by $TAVMESH_AUDIO_FAKE_RECORD.
    static std::shared_ptr<FakeAudioDevice> shared();

    std::unique_ptr<AudioBackend> backend();

    void setSignal(QVector<std::int16_t> samples);
    // The speaker's recording also goes to this WAV file, kept valid after every period.
    bool setRecordFile(const QString& path);
    // Non-empty: every start fails with that text (a device that cannot be opened).
    void setFailure(const QString& why);
    // Non-empty: every start with the microphone fails with that text (a card without one).
    void setInputFailure(const QString& why);

    QVector<std::int16_t> recording() const;
    void clearRecording();
    // Every start's direction, in order, and the number of stops.
    QList<Direction> starts() const;
    int stops() const;
    // Periods in which the microphone was read.
    int capturedPeriods() const;
    bool realTime() const { return realTime_; }

private:
    friend class FakeAudioBackend;
    explicit FakeAudioDevice(bool realTime) : realTime_(realTime) {}
    bool began(Direction direction, QString* error);
    void ended();
    void microphone(std::int16_t* out, std::size_t count);
    void speaker(const std::int16_t* in, std::size_t count);

    const bool realTime_;
    mutable std::mutex mutex_;
    QVector<std::int16_t> signal_;
    qsizetype signalAt_ = 0;
    QVector<std::int16_t> recording_;
    QList<Direction> starts_;
    int stops_ = 0;
    int captured_ = 0;
    QString failure_;
    QString inputFailure_;
    std::unique_ptr<QFile> recordFile_;
};

} // namespace tavmesh::platform::audio
