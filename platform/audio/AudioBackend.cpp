/*
 * Chooses the sound backend for the process and gives AudioIO its default linear rendering. A
 * factory set through setFactory wins over the device variable, and PortAudio is used when neither
 * decides. The check goes through the same selection, so it tests the device that callers would
 * get.
 */
#include "platform/audio/AudioBackend.h"

#include "platform/audio/ALaw.h"
#include "platform/audio/FakeAudioDevice.h"
#include "platform/audio/PortAudioBackend.h"

#include <algorithm>
#include <mutex>

namespace tavmesh::platform::audio {

namespace {

std::mutex factoryMutex;
AudioBackend::Factory& installedFactory() {
    static AudioBackend::Factory factory;
    return factory;
}

} // namespace

void AudioIO::renderLinear(std::int16_t* pcm, std::size_t count) {
    constexpr std::size_t kChunk = 160;
    std::uint8_t alaw[kChunk];
    // Works through a fixed stack buffer, so any count is served without allocating: 400 samples
    // become chunks of 160, 160 and 80.
    for (std::size_t at = 0; at < count; at += kChunk) {
        const std::size_t n = std::min(kChunk, count - at);
        render(alaw, n);
        ALaw::decode(alaw, pcm + at, n);
    }
}

const char* directionName(Direction d) {
    switch (d) {
    case Direction::None:
        return "none";
    case Direction::Input:
        return "input";
    case Direction::Output:
        return "output";
    case Direction::Both:
        return "both";
    }
    return "none";
}

std::unique_ptr<AudioBackend> AudioBackend::create() {
    Factory factory;
    {
        std::lock_guard lock(factoryMutex);
        // Copied so that the factory runs without the lock and may itself call setFactory.
        factory = installedFactory();
    }
    if (factory) {
        return factory();
    }
    const QString device = qEnvironmentVariable(kDeviceVariable);
    if (device == QLatin1String("fake")) {
        return FakeAudioDevice::shared()->backend();
    }
    if (device == QLatin1String("none")) {
        return std::make_unique<MissingAudioBackend>(QStringLiteral("no sound device"));
    }
    return std::make_unique<PortAudioBackend>();
}

QString AudioBackend::check() {
    struct Idle : AudioIO {
        void captured(const std::uint8_t*, std::size_t) override {}
        // 0xd5 is the code ALaw::encode gives for sample 0, so the opened device plays silence.
        void render(std::uint8_t* alaw, std::size_t count) override { std::fill(alaw, alaw + count, 0xd5); }
    } idle;
    // Declared after idle, so the backend is destroyed before the object it calls.
    auto backend = create();
    if (!backend->start(Direction::Both, &idle)) {
        const QString why = backend->lastError();
        return why.isEmpty() ? QStringLiteral("the sound device does not open") : why;
    }
    backend->stop();
    return {};
}

void AudioBackend::setFactory(Factory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory() = std::move(factory);
}

} // namespace tavmesh::platform::audio
