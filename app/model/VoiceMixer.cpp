#include "app/model/VoiceMixer.h"

#include "platform/audio/ALaw.h"

#include <algorithm>
#include <cstring>

namespace sondrel {

using tavmesh::platform::audio::ALaw;

namespace {

// Samples mixed at once: the scratch of every talker fits on the audio thread's stack.
constexpr qsizetype kChunk = 160;

} // namespace

VoiceMixer::VoiceMixer() {
    for (Ring& ring : rings_) {
        ring.bytes.reset(new std::uint8_t[kTalkerBufferBytes]);
    }
}

bool VoiceMixer::add(const QString& talker, const std::uint8_t* bytes, qsizetype count) {
    Ring* ring = nullptr;
    for (Ring& r : rings_) {
        if (r.talker == talker) {
            ring = &r;
            break;
        }
    }
    if (ring == nullptr) {
        for (Ring& r : rings_) {
            if (r.size == 0) {
                ring = &r;
                ring->talker = talker;
                ring->start = 0;
                break;
            }
        }
    }
    if (ring == nullptr) {
        return false;
    }
    if (count > kTalkerBufferBytes) {
        bytes += count - kTalkerBufferBytes;
        count = kTalkerBufferBytes;
    }
    const qsizetype overflow = ring->size + count - kTalkerBufferBytes;
    if (overflow > 0) {
        ring->start = (ring->start + overflow) % kTalkerBufferBytes;
        ring->size -= overflow;
    }
    const qsizetype end = (ring->start + ring->size) % kTalkerBufferBytes;
    const qsizetype first = std::min(count, kTalkerBufferBytes - end);
    std::memcpy(ring->bytes.get() + end, bytes, std::size_t(first));
    std::memcpy(ring->bytes.get(), bytes + first, std::size_t(count - first));
    ring->size += count;
    return true;
}

qsizetype VoiceMixer::take(Ring& ring, std::uint8_t* dest, qsizetype count) {
    const qsizetype copied = std::min(count, ring.size);
    const qsizetype first = std::min(copied, kTalkerBufferBytes - ring.start);
    std::memcpy(dest, ring.bytes.get() + ring.start, std::size_t(first));
    std::memcpy(dest + first, ring.bytes.get(), std::size_t(copied - first));
    ring.start = (ring.start + copied) % kTalkerBufferBytes;
    ring.size -= copied;
    return copied;
}

int VoiceMixer::ringsWithVoice(int* only) const {
    int n = 0;
    for (int i = 0; i < kMaxTalkers; ++i) {
        if (rings_[std::size_t(i)].size > 0) {
            *only = i;
            ++n;
        }
    }
    return n;
}

qsizetype VoiceMixer::render(std::uint8_t* alaw, qsizetype count) {
    int only = 0;
    const int voices = ringsWithVoice(&only);
    if (voices <= 1) {
        // One talker: the bytes as they came.
        const qsizetype copied = voices == 0 ? 0 : take(rings_[std::size_t(only)], alaw, count);
        std::memset(alaw + copied, kSilence, std::size_t(count - copied));
        return copied;
    }
    qsizetype most = 0;
    for (qsizetype at = 0; at < count; at += kChunk) {
        const qsizetype n = std::min(kChunk, count - at);
        std::int16_t pcm[kChunk];
        most = std::max(most, at + renderLinear(pcm, n));
        ALaw::encode(pcm, alaw + at, std::size_t(n));
    }
    return most;
}

qsizetype VoiceMixer::renderLinear(std::int16_t* pcm, qsizetype count) {
    const std::int16_t silence = ALaw::decode(kSilence);
    int only = 0;
    const int voices = ringsWithVoice(&only);
    if (voices <= 1) {
        // One talker: decoded straight out of the ring.
        qsizetype copied = 0;
        if (voices == 1) {
            Ring& ring = rings_[std::size_t(only)];
            copied = std::min(count, ring.size);
            const qsizetype first = std::min(copied, kTalkerBufferBytes - ring.start);
            ALaw::decode(ring.bytes.get() + ring.start, pcm, std::size_t(first));
            ALaw::decode(ring.bytes.get(), pcm + first, std::size_t(copied - first));
            ring.start = (ring.start + copied) % kTalkerBufferBytes;
            ring.size -= copied;
        }
        std::fill(pcm + copied, pcm + count, silence);
        return copied;
    }
    qsizetype most = 0;
    for (qsizetype at = 0; at < count; at += kChunk) {
        const qsizetype n = std::min(kChunk, count - at);
        std::int16_t* out = pcm + at;
        std::uint8_t alaw[kChunk];
        std::int16_t decoded[kMaxTalkers][kChunk];
        const std::int16_t* sources[kMaxTalkers];
        int used = 0;
        qsizetype longest = 0;
        for (Ring& ring : rings_) {
            if (ring.size == 0) {
                continue;
            }
            const qsizetype copied = take(ring, alaw, n);
            std::int16_t* d = decoded[used];
            ALaw::decode(alaw, d, std::size_t(copied));
            std::fill(d + copied, d + n, std::int16_t(0));
            sources[used++] = d;
            longest = std::max(longest, copied);
        }
        mix(sources, used, out, n);
        std::fill(out + longest, out + n, silence);
        most = std::max(most, at + longest);
    }
    return most;
}

qsizetype VoiceMixer::buffered() const {
    qsizetype most = 0;
    for (const Ring& ring : rings_) {
        most = std::max(most, ring.size);
    }
    return most;
}

int VoiceMixer::talkers() const {
    int only = 0;
    return ringsWithVoice(&only);
}

void VoiceMixer::mix(const std::int16_t* const* sources, int n, std::int16_t* out, qsizetype count) {
    for (qsizetype i = 0; i < count; ++i) {
        int sum = 0;
        for (int s = 0; s < n; ++s) {
            sum += sources[s][i];
        }
        out[i] = std::int16_t(std::clamp(sum, -32768, 32767));
    }
}

} // namespace sondrel
