/*
 * Hands each talker's bytes to a ring of their own and turns the rings into one block of audio for
 * the speaker. Both render methods run the same three steps: startRender settles which rings play,
 * the bytes are taken from those, and endRender tells each playing ring how much it gave. The
 * steps share playing_ and taken_, which hold good for the current render alone, so one render
 * must finish before the next begins.
 */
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

// The rings are searched by name first, so a talker whose ring has run empty keeps it until
// another claims it, and nobody gets two.
bool VoiceMixer::add(const QString& talker, const std::uint8_t* bytes, qsizetype count) {
    VoiceRing* ring = nullptr;
    for (VoiceRing& r : rings_) {
        if (r.talker() == talker) {
            ring = &r;
            break;
        }
    }
    if (ring == nullptr) {
        for (VoiceRing& r : rings_) {
            if (r.size() == 0) {
                ring = &r;
                ring->assign(talker);
                break;
            }
        }
    }
    if (ring == nullptr) {
        return false;
    }
    ring->add(bytes, count);
    return true;
}

int VoiceMixer::startRender(qsizetype count, int* only) {
    int n = 0;
    for (int i = 0; i < kMaxTalkers; ++i) {
        const auto at = std::size_t(i);
        // The ring is asked once per render with the whole count, not once per chunk, because it
        // measures its waiting time by these calls.
        playing_[at] = rings_[at].startRender(count);
        taken_[at] = 0;
        if (playing_[at]) {
            *only = i;
            ++n;
        }
    }
    return n;
}

void VoiceMixer::endRender(qsizetype count) {
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        if (playing_[i]) {
            rings_[i].endRender(count, taken_[i]);
        }
    }
}

qsizetype VoiceMixer::render(std::uint8_t* alaw, qsizetype count) {
    int only = 0;
    const int voices = startRender(count, &only);
    qsizetype most = 0;
    if (voices <= 1) {
        // One talker: the bytes as they came.
        most = voices == 0 ? 0 : rings_[std::size_t(only)].take(alaw, count);
        taken_[std::size_t(only)] = most;
        // With no voice at all most is 0, so the whole block becomes silence.
        std::memset(alaw + most, kSilence, std::size_t(count - most));
    } else {
        for (qsizetype at = 0; at < count; at += kChunk) {
            const qsizetype n = std::min(kChunk, count - at);
            std::int16_t pcm[kChunk];
            most = std::max(most, at + mixChunk(pcm, n));
            ALaw::encode(pcm, alaw + at, std::size_t(n));
        }
    }
    endRender(count);
    return most;
}

qsizetype VoiceMixer::renderLinear(std::int16_t* pcm, qsizetype count) {
    int only = 0;
    const int voices = startRender(count, &only);
    qsizetype most = 0;
    if (voices <= 1) {
        // One talker: decoded straight out of the ring.
        most = voices == 0 ? 0 : rings_[std::size_t(only)].takeLinear(pcm, count);
        taken_[std::size_t(only)] = most;
        std::fill(pcm + most, pcm + count, ALaw::decode(kSilence));
    } else {
        for (qsizetype at = 0; at < count; at += kChunk) {
            most = std::max(most, at + mixChunk(pcm + at, std::min(kChunk, count - at)));
        }
    }
    endRender(count);
    return most;
}

qsizetype VoiceMixer::mixChunk(std::int16_t* out, qsizetype count) {
    std::int16_t decoded[kMaxTalkers][kChunk];
    const std::int16_t* sources[kMaxTalkers];
    int used = 0;
    qsizetype longest = 0;
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        if (!playing_[i]) {
            continue;
        }
        std::int16_t* d = decoded[used];
        const qsizetype copied = rings_[i].takeLinear(d, count);
        // Added up over the chunks, since endRender compares the total with the whole count: 160
        // and then 40 in a render of 320 give 200, which the ring takes as having run dry.
        taken_[i] += copied;
        // mix reads count samples from every source, so a ring that ran short is padded with
        // zeros, which add nothing to the sum.
        std::fill(d + copied, d + count, std::int16_t(0));
        sources[used++] = d;
        longest = std::max(longest, copied);
    }
    mix(sources, used, out, count);
    std::fill(out + longest, out + count, ALaw::decode(kSilence));
    return longest;
}

qsizetype VoiceMixer::buffered() const {
    qsizetype most = 0;
    for (const VoiceRing& ring : rings_) {
        most = std::max(most, ring.size());
    }
    return most;
}

int VoiceMixer::talkers() const {
    return int(std::count_if(rings_.begin(), rings_.end(), [](const VoiceRing& r) { return r.size() > 0; }));
}

// The sum is kept in an int so that it can pass 16 bits before the clamp: 30000 + 10000 gives
// 40000, written as 32767.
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
