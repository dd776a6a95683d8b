/*
 * Runs one PortAudio stream on the default devices and joins it to an AudioIO that works at 8000
 * Hz. `start` settles the sides and the rate, sizes the buffers and opens the stream with this
 * object as user data; PortAudio then calls `callback`, which hands each block to `process`.
 * Captured samples are converted if needed, encoded to A-law and given to `io_`; output comes from
 * `fifo_`, which `fillOutput` refills in chunks of voice and sound. The callback shares these
 * members without a lock, so `start` and `stop` replace them only while no stream runs.
 */
#include "platform/audio/PortAudioBackend.h"

#include "platform/audio/ALaw.h"
#include "platform/audio/AudioLibraryMessages.h"
#include "platform/log/LogSink.h"

#include <portaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tavmesh::platform::audio {

namespace {

constexpr double kRate = ALaw::kSampleRate;
constexpr std::size_t kChunk = 160; // 8000 Hz samples converted at once

// PortAudio is set up once per process and left up: tearing it down under a running stream of
// another unit would be worse than the few bytes it keeps.
PaError initialise() {
    // The first attempt decides for the whole process: a failure is kept and handed to later
    // callers, not tried again.
    static std::once_flag once;
    static PaError result = paNoError;
    // Probing the host's sound systems is where the libraries talk most.
    std::call_once(once, [] { AudioLibraryMessages::quietly([] { result = Pa_Initialize(); }); });
    return result;
}

QString text(PaError error) { return QString::fromUtf8(Pa_GetErrorText(error)); }

} // namespace

PortAudioBackend::~PortAudioBackend() { stop(); }

bool PortAudioBackend::hasDevices() {
    if (initialise() != paNoError) {
        return false;
    }
    return Pa_GetDefaultInputDevice() != paNoDevice && Pa_GetDefaultOutputDevice() != paNoDevice;
}

bool PortAudioBackend::start(Direction direction, AudioIO* io) {
    // The old callback uses the resamplers and buffers replaced below, so its stream has to end
    // first.
    stop();
    if (direction == Direction::None) {
        return true;
    }
    const PaError init = initialise();
    if (init != paNoError) {
        error_ = text(init);
        return false;
    }
    // Kept apart from `output`: a stream may be opened for output just to finish a sound, and
    // `fillOutput` then starts from silence instead of asking `io_` for voice.
    renders_ = hasOutput(direction);
    // A sound playing when the microphone starts is still heard to its end.
    const bool output = renders_ || mixer_.isPlaying();
    PaStreamParameters in{};
    PaStreamParameters out{};
    if (hasInput(direction)) {
        in.device = Pa_GetDefaultInputDevice();
        if (in.device == paNoDevice) {
            error_ = QStringLiteral("no sound input device");
            return false;
        }
        in.channelCount = 1;
        in.sampleFormat = paInt16;
        in.suggestedLatency = Pa_GetDeviceInfo(in.device)->defaultLowInputLatency;
    }
    if (output) {
        out.device = Pa_GetDefaultOutputDevice();
        if (out.device == paNoDevice) {
            error_ = QStringLiteral("no sound output device");
            return false;
        }
        out.channelCount = 1;
        out.sampleFormat = paInt16;
        out.suggestedLatency = Pa_GetDeviceInfo(out.device)->defaultLowOutputLatency;
    }
    // A null pointer tells PortAudio that the stream lacks that side.
    PaStreamParameters* inP = hasInput(direction) ? &in : nullptr;
    PaStreamParameters* outP = output ? &out : nullptr;
    rate_ = kRate;
    if (forcedRate_ > 0) {
        rate_ = forcedRate_;
    } else {
        PaError supported = paNoError;
        // Both sides are tested together, so with input and output open one refusing device is
        // enough to convert both.
        AudioLibraryMessages::quietly([&] { supported = Pa_IsFormatSupported(inP, outP, kRate); });
        if (supported != paFormatIsSupported) {
            rate_ = Pa_GetDeviceInfo(outP ? out.device : in.device)->defaultSampleRate;
        }
    }
    const auto frames = std::size_t(rate_ / 50.0); // 20 ms
    // Room for four times the requested block. At 48000 Hz a block is 960 frames, so `largest` is
    // 3840, `pcm8k_` and `alaw_` get 3840 / 6 + 4 = 644 entries, and `fifo_` gets 160 * 6 + 8 =
    // 968, enough for one converted chunk.
    const std::size_t largest = frames * 4;
    down_ = std::make_unique<Resampler>(rate_, kRate);
    up_ = std::make_unique<Resampler>(kRate, rate_);
    pcm8k_.assign(std::max(kChunk, std::size_t(double(largest) * kRate / rate_) + 4), 0);
    alaw_.assign(pcm8k_.size(), 0);
    fifo_.assign(std::size_t(double(kChunk) * rate_ / kRate) + 8, 0);
    fifoFill_ = 0;
    // Set before the stream starts, because the callback can run before Pa_StartStream returns and
    // `process` reads both members.
    io_ = io;
    direction_ = direction;
    PaStream* stream = nullptr;
    PaError opened = paNoError;
    AudioLibraryMessages::quietly([&] {
        opened = Pa_OpenStream(&stream, inP, outP, rate_, frames, paClipOff,
                               reinterpret_cast<PaStreamCallback*>(&PortAudioBackend::callback), this);
        if (opened == paNoError) {
            opened = Pa_StartStream(stream);
            if (opened != paNoError) {
                Pa_CloseStream(stream);
            }
        }
    });
    if (opened != paNoError) {
        error_ = text(opened);
        direction_ = Direction::None;
        io_ = nullptr;
        return false;
    }
    // Stored only after a successful start, so `stop` never meets a stream that is already closed.
    stream_ = stream;
    if (rate_ != kRate) {
        LogSink::write(QStringLiteral("sound device refuses 8000 Hz: converting from %1 Hz").arg(rate_));
    }
    return true;
}

void PortAudioBackend::stop() {
    if (stream_ == nullptr) {
        return;
    }
    auto* stream = static_cast<PaStream*>(stream_);
    Pa_StopStream(stream); // returns once the callback has ended
    Pa_CloseStream(stream);
    stream_ = nullptr;
    direction_ = Direction::None;
    // Cleared only now that the callback has ended, since it uses `io_` without a null check.
    io_ = nullptr;
}

int PortAudioBackend::callback(const void* input, void* output, unsigned long frames, const void*, unsigned long,
                               void* user) {
    static_cast<PortAudioBackend*>(user)->process(static_cast<const std::int16_t*>(input),
                                                  static_cast<std::int16_t*>(output), std::size_t(frames));
    return paContinue;
}

void PortAudioBackend::process(const std::int16_t* input, std::int16_t* output, std::size_t frames) {
    if (input != nullptr && hasInput(direction_)) {
        std::size_t n = frames;
        const std::int16_t* pcm = input;
        if (rate_ != kRate) {
            n = down_->push(input, frames, pcm8k_.data(), pcm8k_.size());
            pcm = pcm8k_.data();
        }
        // At 8000 Hz the block has not passed through the resampler and its output limit, so this
        // is what keeps the encoder inside `alaw_`.
        n = std::min(n, alaw_.size());
        ALaw::encode(pcm, alaw_.data(), n);
        io_->captured(alaw_.data(), n);
    }
    if (output != nullptr) {
        fillOutput(output, frames);
    }
}

// Renders 8000 Hz chunks (the received voice and the sound), converted to the device's rate, until
// the request is met; what a chunk gives beyond it waits for the next callback.
void PortAudioBackend::fillOutput(std::int16_t* output, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
        // Refilled only when empty: both branches write from the front of `fifo_` and would
        // overwrite samples still waiting.
        if (fifoFill_ == 0) {
            std::int16_t chunk[kChunk];
            if (renders_) {
                io_->renderLinear(chunk, kChunk);
            } else {
                std::fill(chunk, chunk + kChunk, std::int16_t(0));
            }
            mixer_.mixInto(chunk, kChunk);
            if (rate_ == kRate) {
                std::memcpy(fifo_.data(), chunk, sizeof chunk);
                fifoFill_ = kChunk;
            } else {
                fifoFill_ = up_->push(chunk, kChunk, fifo_.data(), fifo_.size());
            }
            // A conversion that gives nothing would not move the loop forward; the fill at the end
            // covers the rest with silence.
            if (fifoFill_ == 0) {
                break;
            }
        }
        const std::size_t take = std::min(frames - done, fifoFill_);
        std::memcpy(output + done, fifo_.data(), take * sizeof(std::int16_t));
        // The ranges can overlap, hence memmove. At 44100 Hz the first chunk gives 877 of the 882
        // samples asked for; a second gives 882, of which 5 complete the block and 877 move to the
        // front.
        std::memmove(fifo_.data(), fifo_.data() + take, (fifoFill_ - take) * sizeof(std::int16_t));
        fifoFill_ -= take;
        done += take;
    }
    std::fill(output + done, output + frames, std::int16_t(0));
}

} // namespace tavmesh::platform::audio
