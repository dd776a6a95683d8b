#pragma once

#include <QString>
#include <cstdint>
#include <memory>

namespace sondrel {

// One talker's received voice on its way to the speaker: A-law bytes in a bounded ring, and the
// decision of when they are played.
//
// A burst starts to play only once the ring holds a frame more than the speaker's next period
// takes (or its first bytes have waited that long): the speaker's periods run at a phase of their
// own, set when the device started, so a burst played from its first packet on keeps nothing in
// hand, and a packet a few milliseconds late then finds the ring empty and leaves a gap of silence.
// With the frame in reserve a packet may be that late without a gap. A ring that runs dry starts
// again the same way.
//
// Not locked: the mixer's owner guards it. Nothing here allocates after construction.
class VoiceRing {
public:
    // 2 s of voice: a talker never falls further behind than that.
    static constexpr qsizetype kCapacity = 16000;
    static constexpr qsizetype kFrameBytes = 160; // 20 ms
    // Held back at the start of a burst, beyond what the speaker's next period takes.
    static constexpr qsizetype kReserveBytes = kFrameBytes;

    VoiceRing();

    const QString& talker() const { return talker_; }
    // Gives the ring, emptied, to a talker.
    void assign(const QString& talker);
    qsizetype size() const { return size_; }

    // Appends the talker's bytes; beyond the capacity the oldest give way.
    void add(const std::uint8_t* bytes, qsizetype count);

    // Called once at the start of each render of count bytes: whether the ring plays in it.
    bool startRender(qsizetype count);
    // Takes up to count bytes from the front, as they are or decoded; how many.
    qsizetype take(std::uint8_t* dest, qsizetype count);
    qsizetype takeLinear(std::int16_t* dest, qsizetype count);
    // Called at the end of each render the ring played in: the bytes wanted and those it gave.
    void endRender(qsizetype wanted, qsizetype taken);

private:
    enum class State { Idle, Starting, Playing };

    // The byte at that distance from the front.
    std::uint8_t& at(qsizetype offset) { return bytes_[std::size_t((start_ + offset) % kCapacity)]; }
    void drop(qsizetype count);

    QString talker_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    qsizetype start_ = 0;
    qsizetype size_ = 0;
    State state_ = State::Idle;
    // Starting: what the speaker took from others while this ring held its first bytes back.
    qsizetype waited_ = 0;
};

} // namespace sondrel
