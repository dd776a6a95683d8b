#pragma once

#include "app/model/VoiceRing.h"

#include <QString>
#include <array>
#include <cstdint>

namespace sondrel {

// Received voice for the speaker: each talker's A-law bytes wait in a short ring of their own
// (VoiceRing, which also decides when they play), and what the speaker takes is the talkers mixed.
// Several talkers are summed in linear PCM with clipping; a single talker passes untouched, so the
// common case stays a copy.
//
// Not locked: the owner guards it (IOAudioUnit's playback buffer lock). Rendering never allocates.
class VoiceMixer {
public:
    // 2 s of voice per talker: a talker never falls further behind than that.
    static constexpr qsizetype kTalkerBufferBytes = VoiceRing::kCapacity;
    // Talkers heard at once; the talkers are the room's members, so this bounds a number peers set.
    static constexpr int kMaxTalkers = 8;
    // The A-law code of a zero sample: what the speaker gets where nothing is buffered.
    static constexpr std::uint8_t kSilence = 0xd5;

    // Appends a talker's bytes (beyond the talker's bound its oldest bytes give way). A talker
    // without a ring takes one that is empty; false when every ring holds another talker's voice.
    bool add(const QString& talker, const std::uint8_t* bytes, qsizetype count);
    // Fills count A-law bytes with the mix (silence where nobody plays); the most bytes taken from
    // any one talker.
    qsizetype render(std::uint8_t* alaw, qsizetype count);
    // The same mix as linear samples, for a device that plays PCM: no second companding.
    qsizetype renderLinear(std::int16_t* pcm, qsizetype count);

    // The most bytes any talker has waiting, and how many talkers have voice waiting.
    qsizetype buffered() const;
    int talkers() const;

    // The sum of n signals, clipped to 16 bits.
    static void mix(const std::int16_t* const* sources, int n, std::int16_t* out, qsizetype count);

private:
    // Asks every ring whether it plays in this render; how many do, and the last of them.
    int startRender(qsizetype count, int* only);
    void endRender(qsizetype count);
    // The playing rings' next count samples (at most one chunk) summed; the most taken from one.
    qsizetype mixChunk(std::int16_t* out, qsizetype count);

    std::array<VoiceRing, kMaxTalkers> rings_;
    // This render's: which rings play, and what each gave.
    std::array<bool, kMaxTalkers> playing_{};
    std::array<qsizetype, kMaxTalkers> taken_{};
};

} // namespace sondrel
