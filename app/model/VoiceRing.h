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
// A ring that holds more than that reserve once the period is played has fallen behind the
// talker: voice that came at once after a wait (what the talker said while the server was away
// goes out together on its return). Quiet frames beyond the reserve are skipped as they come to be
// played, which nobody hears; but not in a burst's first kLeadInBytes: the listener's start beep
// plays over them, and a pause the talker left before speaking (a talker waits for their own beep)
// would otherwise be skipped whenever the burst's first frames came at once, putting the voice
// under the beep. Voice that stays beyond it by more than kBehindBytes for a whole
// window of kCatchUpWindowBytes played is cut back to the reserve at once: the oldest of it is
// dropped in one splice, placed within kSpliceSearchBytes of the cut where the waveform after it
// lines up best with what would have played, and crossfaded over kCrossfadeBytes. One splice
// sounds better than playing the backlog faster, which would take seconds of a raised pace to
// catch up a second; and the first frames of a burst stay whole, since the window is played first.
//
// Not locked: the mixer's owner guards it. Nothing here allocates after construction.
class VoiceRing {
public:
    // 2 s of voice: a talker never falls further behind than that.
    static constexpr qsizetype kCapacity = 16000;
    static constexpr qsizetype kFrameBytes = 160; // 20 ms
    // Held back at the start of a burst, beyond what the speaker's next period takes.
    static constexpr qsizetype kReserveBytes = kFrameBytes;
    // Catching up: how long the backlog must stay, how far beyond the reserve, and the splice.
    static constexpr qsizetype kCatchUpWindowBytes = 4000;  // 0.5 s
    static constexpr qsizetype kBehindBytes = 960;          // 120 ms
    static constexpr qsizetype kSpliceSearchBytes = 80;     // 10 ms either way
    static constexpr qsizetype kCrossfadeBytes = 40;        // 5 ms
    // Played as they came, quiet or not, at the start of a burst: at least the start beep (0.14 s).
    static constexpr qsizetype kLeadInBytes = 8 * kFrameBytes;
    // A frame none of whose samples reaches this level is quiet.
    static constexpr int kQuietLevel = 128;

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
    // Skips quiet frames at the front while the reserve stays once count bytes are played.
    void skipQuiet(qsizetype count);
    bool frontIsQuiet();
    // Drops about excess bytes from the front in one splice.
    void catchUp(qsizetype excess);

    QString talker_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    qsizetype start_ = 0;
    qsizetype size_ = 0;
    State state_ = State::Idle;
    // Starting: what the speaker took from others while this ring held its first bytes back.
    qsizetype waited_ = 0;
    // Playing: the least held after a period in this window, and how much the window has played.
    qsizetype low_ = kCapacity;
    qsizetype windowed_ = 0;
    // Playing: how much of the lead-in has played.
    qsizetype ledIn_ = 0;
};

} // namespace sondrel
