// How far a listener's speaker is behind a talker's microphone, read from the sound itself: the
// talker's fake microphone plays a sweep that repeats every few seconds, so that each fifth of a
// second of it differs from every other one within that time, and the last fifth of a second the
// listener's speaker recorded is looked for in what the microphone has read so far.
#pragma once

#include "platform/audio/ALaw.h"

#include <QVector>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tavmesh::test {

namespace talkdelay {

inline constexpr int kRate = platform::audio::ALaw::kSampleRate;
// The sweep's period: longer than any delay looked for.
inline constexpr int kPeriodSeconds = 5;
inline constexpr qsizetype kWindow = kRate / 5;
inline constexpr qsizetype kLookBack = kRate * 4;
// The least normalised correlation of a stretch found.
inline constexpr double kFound = 0.8;

} // namespace talkdelay

// A sweep from 300 Hz to 3300 Hz and back to 300 Hz at once, every 5 s, for the given time.
inline QVector<std::int16_t> repeatingSweep(int seconds, double amplitude = 8000) {
    QVector<std::int16_t> s(qsizetype(seconds) * talkdelay::kRate);
    const double period = double(talkdelay::kPeriodSeconds) * talkdelay::kRate;
    double phase = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const double f = 300 + 3000 * std::fmod(double(i), period) / period;
        phase += 2 * M_PI * f / talkdelay::kRate;
        s[i] = std::int16_t(amplitude * std::sin(phase));
    }
    return s;
}

// Seconds between what the microphone read last (the first saidSoFar samples of said, as the
// listener would hear them: after the A-law round trip) and what the listener heard last; none
// when the end of the recording is not found among the last 4 s said.
inline std::optional<double> secondsBehind(const QVector<std::int16_t>& said, qsizetype saidSoFar,
                                           const QVector<std::int16_t>& heard) {
    using namespace talkdelay;
    saidSoFar = std::min(saidSoFar, said.size());
    if (heard.size() < kWindow || saidSoFar < kWindow) {
        return std::nullopt;
    }
    const std::int16_t* last = heard.constData() + heard.size() - kWindow;
    double lastEnergy = 0;
    for (qsizetype i = 0; i < kWindow; ++i) {
        lastEnergy += double(last[i]) * last[i];
    }
    qsizetype at = -1;
    double best = kFound;
    const qsizetype from = std::max<qsizetype>(0, saidSoFar - kLookBack);
    double saidEnergy = 0; // of the stretch at p, kept as p moves on
    for (qsizetype i = 0; i < kWindow; ++i) {
        saidEnergy += double(said[from + i]) * said[from + i];
    }
    for (qsizetype p = from; p + kWindow <= saidSoFar; ++p) {
        if (p > from) {
            saidEnergy += double(said[p + kWindow - 1]) * said[p + kWindow - 1] - double(said[p - 1]) * said[p - 1];
        }
        const std::int16_t* s = said.constData() + p;
        double ab = 0;
        for (qsizetype i = 0; i < kWindow; ++i) {
            ab += double(last[i]) * s[i];
        }
        const double c = lastEnergy > 0 && saidEnergy > 0 ? ab / std::sqrt(lastEnergy * saidEnergy) : 0;
        if (c > best) {
            best = c;
            at = p;
        }
    }
    if (at < 0) {
        return std::nullopt;
    }
    return double(saidSoFar - (at + kWindow)) / kRate;
}

} // namespace tavmesh::test
