/*
 * Simulates a sound card and the backend that drives it. In each 20 ms period of 160 frames,
 * microphone samples are A-law encoded and passed to the AudioIO, then what it renders is mixed
 * with any playing sound and appended to the speaker recording. Periods come from a ticker thread
 * on a real-time device, otherwise from tick. Signal position, recording and counters live in the
 * device under its mutex, so they carry over from one backend to the next.
 */
#include "platform/audio/FakeAudioDevice.h"

#include "platform/audio/ALaw.h"
#include "platform/audio/FakeAudioBackend.h"
#include "platform/audio/WavFile.h"
#include "platform/log/LogSink.h"

#include <QtEndian>
#include <algorithm>
#include <chrono>

namespace tavmesh::platform::audio {

std::shared_ptr<FakeAudioDevice> FakeAudioDevice::create(bool realTime) {
    // The constructor is private, which rules out make_shared here.
    return std::shared_ptr<FakeAudioDevice>(new FakeAudioDevice(realTime));
}

std::shared_ptr<FakeAudioDevice> FakeAudioDevice::shared() {
    static const std::shared_ptr<FakeAudioDevice> device = [] {
        auto made = create(true);
        const QString signal = qEnvironmentVariable(kSignalVariable);
        if (!signal.isEmpty()) {
            auto samples = WavFile::read(signal);
            if (samples) {
                made->setSignal(std::move(*samples));
            } else {
                // A signal that cannot be read is only logged; the device still works and its
                // microphone gives silence.
                LogSink::write(LogSink::kLevelWarn,
                               QStringLiteral("fake audio device: no signal in %1").arg(signal));
            }
        }
        const QString record = qEnvironmentVariable(kRecordVariable);
        if (!record.isEmpty() && !made->setRecordFile(record)) {
            LogSink::write(LogSink::kLevelWarn,
                           QStringLiteral("fake audio device: cannot record into %1").arg(record));
        }
        return made;
    }();
    return device;
}

std::unique_ptr<AudioBackend> FakeAudioDevice::backend() {
    // The backend shares ownership, so the device lives at least as long as any backend made from
    // it.
    return std::make_unique<FakeAudioBackend>(shared_from_this());
}

void FakeAudioDevice::setSignal(QVector<std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    signal_ = std::move(samples);
    signalAt_ = 0;
}

bool FakeAudioDevice::setRecordFile(const QString& path) {
    auto file = std::make_unique<QFile>(path);
    // Opened before the lock is taken and before the member changes, so a failure leaves an
    // earlier record file in use.
    if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        return false;
    }
    file->write(WavFile::header(0));
    file->flush();
    std::lock_guard lock(mutex_);
    recordFile_ = std::move(file);
    return true;
}

void FakeAudioDevice::setFailure(const QString& why) {
    std::lock_guard lock(mutex_);
    failure_ = why;
}

void FakeAudioDevice::setInputFailure(const QString& why) {
    std::lock_guard lock(mutex_);
    inputFailure_ = why;
}

QVector<std::int16_t> FakeAudioDevice::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

void FakeAudioDevice::clearRecording() {
    std::lock_guard lock(mutex_);
    recording_.clear();
}

QList<Direction> FakeAudioDevice::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int FakeAudioDevice::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

int FakeAudioDevice::capturedPeriods() const {
    std::lock_guard lock(mutex_);
    return captured_;
}

// A refused start is not added to starts_, and the general failure takes precedence over the
// microphone one.
bool FakeAudioDevice::began(Direction direction, QString* error) {
    std::lock_guard lock(mutex_);
    if (!failure_.isEmpty()) {
        *error = failure_;
        return false;
    }
    if (!inputFailure_.isEmpty() && hasInput(direction)) {
        *error = inputFailure_;
        return false;
    }
    starts_.append(direction);
    return true;
}

void FakeAudioDevice::ended() {
    std::lock_guard lock(mutex_);
    ++stops_;
}

void FakeAudioDevice::microphone(std::int16_t* out, std::size_t count) {
    std::lock_guard lock(mutex_);
    ++captured_;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = signalAt_ < signal_.size() ? signal_[signalAt_++] : 0;
    }
}

void FakeAudioDevice::speaker(const std::int16_t* in, std::size_t count) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        recording_.append(in[i]);
    }
    if (recordFile_) {
        // The previous period left the file position just behind the header, so go back to the end
        // before appending.
        recordFile_->seek(recordFile_->size());
        QByteArray bytes(qsizetype(count * 2), Qt::Uninitialized);
        for (std::size_t i = 0; i < count; ++i) {
            qToLittleEndian<qint16>(in[i], bytes.data() + 2 * i);
        }
        recordFile_->write(bytes);
        // The header is rewritten with the new length each time. After two periods the file holds
        // 44 + 2 * 160 * 2 = 684 bytes, which gives 640 data bytes.
        const quint32 dataBytes = quint32(recordFile_->size() - 44);
        recordFile_->seek(0);
        recordFile_->write(WavFile::header(dataBytes));
        recordFile_->flush();
    }
}

FakeAudioBackend::FakeAudioBackend(std::shared_ptr<FakeAudioDevice> device) : device_(std::move(device)) {}

FakeAudioBackend::~FakeAudioBackend() { stop(); }

bool FakeAudioBackend::start(Direction direction, AudioIO* io) {
    // Starting a running backend restarts it, and a start with Direction::None amounts to a stop
    // that succeeds.
    stop();
    if (direction == Direction::None) {
        return true;
    }
    if (!device_->began(direction, &error_)) {
        return false;
    }
    LogSink::write(QStringLiteral("fake audio device started: %1").arg(QLatin1String(directionName(direction))));
    // These are set before the ticker thread exists, because period uses io_ without checking it.
    io_ = io;
    direction_ = direction;
    running_ = true;
    if (device_->realTime()) {
        ticker_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (running_.load()) {
                period();
                // Advancing a fixed deadline, rather than sleeping 20 ms after each period, keeps
                // the time spent in callbacks from adding up as drift. After a late period the
                // next ones follow without waiting until the schedule is met again.
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
    }
    return true;
}

void FakeAudioBackend::stop() {
    // The exchange lets one caller through per successful start, so a repeated stop, or the
    // destructor after a stop, does not count twice in the device.
    if (!running_.exchange(false)) {
        return;
    }
    if (ticker_.joinable()) {
        // The ticker must end before io_ is cleared, since a period in progress still uses it. For
        // the same reason a callback must not call stop: the thread would join itself.
        ticker_.join();
    }
    direction_ = Direction::None;
    io_ = nullptr;
    device_->ended();
    LogSink::write(QStringLiteral("fake audio device stopped"));
}

void FakeAudioBackend::tick() {
    if (running_.load()) {
        period();
    }
}

void FakeAudioBackend::period() {
    constexpr std::size_t n = FakeAudioDevice::kPeriodFrames;
    std::int16_t pcm[n];
    std::uint8_t alaw[n];
    const Direction direction = direction_.load();
    if (hasInput(direction)) {
        device_->microphone(pcm, n);
        ALaw::encode(pcm, alaw, n);
        io_->captured(alaw, n);
    }
    // A sound is heard even on an input-only backend. With no output and no sound playing, the
    // speaker gets nothing, so the recording does not grow in that period.
    if (hasOutput(direction) || mixer_.isPlaying()) {
        if (hasOutput(direction)) {
            io_->renderLinear(pcm, n);
        } else {
            // The buffer still holds the microphone samples here; without clearing it they would
            // be recorded as speaker output.
            std::fill(pcm, pcm + n, std::int16_t(0));
        }
        mixer_.mixInto(pcm, n);
        device_->speaker(pcm, n);
    }
}

} // namespace tavmesh::platform::audio
