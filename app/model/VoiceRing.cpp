#include "app/model/VoiceRing.h"

#include "platform/audio/ALaw.h"

#include <algorithm>
#include <cstring>

namespace sondrel {

using tavmesh::platform::audio::ALaw;

VoiceRing::VoiceRing() : bytes_(new std::uint8_t[kCapacity]) {}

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
        if (size_ < count + kReserveBytes && waited_ < kReserveBytes) {
            waited_ += count;
            return false;
        }
        state_ = State::Playing;
    }
    if (state_ == State::Playing && size_ == 0) {
        state_ = State::Idle; // ran dry: the next bytes start with a reserve again
    }
    return state_ == State::Playing;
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
    }
}

} // namespace sondrel
