/*
 * Keeps one talker's A-law bytes in a circular buffer and decides, render by render, whether they
 * play. add takes a ring from Idle to Starting, startRender moves it on to Playing once enough is
 * held or it has waited long enough, and running dry brings it back to Idle. A ring that plays is
 * then read by take or takeLinear, in one or more calls, before endRender measures the backlog and
 * has catchUp cut it.
 */
#include "app/model/VoiceRing.h"

#include "platform/audio/ALaw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sondrel {

using tavmesh::platform::audio::ALaw;

VoiceRing::VoiceRing() : bytes_(new std::uint8_t[kCapacity]) {}

// The counters need no reset here: add clears waited_ on leaving Idle, and startRender sets the
// others on entering Playing.
void VoiceRing::assign(const QString& talker) {
    talker_ = talker;
    start_ = 0;
    size_ = 0;
    state_ = State::Idle;
}

void VoiceRing::add(const std::uint8_t* bytes, qsizetype count) {
    if (count <= 0) {
        return;
    }
    if (count > kCapacity) {
        bytes += count - kCapacity;
        count = kCapacity;
    }
    const qsizetype overflow = size_ + count - kCapacity;
    if (overflow > 0) {
        drop(overflow);
    }
    const qsizetype end = (start_ + size_) % kCapacity;
    // A block that reaches the buffer's end is copied in two parts: with end at 15900, 320 bytes
    // go as 100 there and 220 at the start.
    const qsizetype first = std::min(count, kCapacity - end);
    std::memcpy(bytes_.get() + end, bytes, std::size_t(first));
    std::memcpy(bytes_.get(), bytes + first, std::size_t(count - first));
    size_ += count;
    if (state_ == State::Idle) {
        state_ = State::Starting;
        waited_ = 0;
    }
}

void VoiceRing::drop(qsizetype count) {
    count = std::min(count, size_);
    start_ = (start_ + count) % kCapacity;
    size_ -= count;
}

bool VoiceRing::startRender(qsizetype count) {
    if (state_ == State::Starting) {
        // For a render of 160 bytes that means 320 held; a lone packet of 160 is held back for one
        // render and plays at the next.
        if (size_ < count + kReserveBytes && waited_ < kReserveBytes) {
            waited_ += count;
            return false;
        }
        state_ = State::Playing;
        low_ = kCapacity;
        windowed_ = 0;
        ledIn_ = 0;
    }
    if (state_ != State::Playing) {
        return false;
    }
    if (size_ == 0) {
        state_ = State::Idle; // ran dry: the next bytes start with a reserve again
        return false;
    }
    if (ledIn_ >= kLeadInBytes) {
        skipQuiet(count);
    }
    return true;
}

void VoiceRing::skipQuiet(qsizetype count) {
    // With a render of 160 bytes a frame goes only while 480 or more are held, which also gives
    // frontIsQuiet a full frame to read.
    while (size_ - kFrameBytes - count >= kReserveBytes && frontIsQuiet()) {
        drop(kFrameBytes);
    }
}

bool VoiceRing::frontIsQuiet() {
    for (qsizetype i = 0; i < kFrameBytes; ++i) {
        if (std::abs(int(ALaw::decode(at(i)))) >= kQuietLevel) {
            return false;
        }
    }
    return true;
}

qsizetype VoiceRing::take(std::uint8_t* dest, qsizetype count) {
    const qsizetype copied = std::min(count, size_);
    const qsizetype first = std::min(copied, kCapacity - start_);
    std::memcpy(dest, bytes_.get() + start_, std::size_t(first));
    std::memcpy(dest + first, bytes_.get(), std::size_t(copied - first));
    drop(copied);
    return copied;
}

qsizetype VoiceRing::takeLinear(std::int16_t* dest, qsizetype count) {
    const qsizetype copied = std::min(count, size_);
    const qsizetype first = std::min(copied, kCapacity - start_);
    ALaw::decode(bytes_.get() + start_, dest, std::size_t(first));
    ALaw::decode(bytes_.get(), dest + first, std::size_t(copied - first));
    drop(copied);
    return copied;
}

void VoiceRing::endRender(qsizetype wanted, qsizetype taken) {
    if (taken < wanted) {
        state_ = State::Idle;
        return;
    }
    ledIn_ = std::min(kLeadInBytes, ledIn_ + wanted);
    // The least held over the window is judged, not the current size, so a backlog that drains by
    // itself causes no cut. A low of 2000 is above 160 + 960, and catchUp is asked for 1840.
    low_ = std::min(low_, size_);
    windowed_ += wanted;
    if (windowed_ < kCatchUpWindowBytes) {
        return;
    }
    if (low_ > kReserveBytes + kBehindBytes) {
        catchUp(low_ - kReserveBytes);
    }
    low_ = kCapacity;
    windowed_ = 0;
}

void VoiceRing::catchUp(qsizetype excess) {
    constexpr qsizetype kFade = kCrossfadeBytes;
    constexpr qsizetype kSearch = kSpliceSearchBytes;
    const qsizetype lo = std::max<qsizetype>(1, excess - kSearch);
    const qsizetype hi = std::min(excess + kSearch, size_ - std::max(kFade, kReserveBytes));
    if (hi < lo) {
        return;
    }
    // What would have played next, and the samples around the cut.
    std::int16_t next[kFade];
    std::int16_t later[2 * kSearch + kFade + 1];
    for (qsizetype i = 0; i < kFade; ++i) {
        next[i] = ALaw::decode(at(i));
    }
    for (qsizetype i = 0; i < hi - lo + kFade; ++i) {
        later[i] = ALaw::decode(at(lo + i));
    }
    const auto match = [&](qsizetype cut) {
        double ab = 0;
        double bb = 0;
        for (qsizetype i = 0; i < kFade; ++i) {
            const double b = later[cut - lo + i];
            ab += double(next[i]) * b;
            bb += b * b;
        }
        // Dividing by the root of the later part's energy keeps a louder stretch from winning by
        // loudness alone; next is the same for each cut, so its energy is left out.
        return bb > 0 ? ab / std::sqrt(bb) : 0.0;
    };
    qsizetype cut = std::clamp(excess, lo, hi);
    double best = match(cut);
    for (qsizetype d = lo; d <= hi; ++d) {
        // Only a strictly better match moves the cut, so where all match alike, as in silence, it
        // stays at the clamped excess.
        if (const double m = match(d); m > best) {
            best = m;
            cut = d;
        }
    }
    for (qsizetype i = 0; i < kFade; ++i) {
        // The weight of next falls from the whole at i = 0 to 1/40 at i = 39. The result is
        // written at the cut, which drop then makes the new front.
        const int faded = int((next[i] * (kFade - i) + later[cut - lo + i] * i) / kFade);
        at(cut + i) = ALaw::encode(std::int16_t(faded));
    }
    drop(cut);
}

} // namespace sondrel
