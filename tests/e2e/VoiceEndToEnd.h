// Voice between room members as processes of their own (RoomEndToEnd), each on the fake sound
// device: known signals for the microphones, the speakers' recordings, and the measures that compare
// what was heard with what was said, frame by frame or tone by tone.
#pragma once

#include "platform/audio/ALaw.h"
#include "platform/audio/Sound.h"
#include "platform/audio/WavFile.h"
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/support/TalkDelay.h"

#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace tavmesh::test {

namespace audio = tavmesh::platform::audio;

inline constexpr int kFrame = 160;
inline constexpr double kMatch = 0.95; // normalised correlation of a received frame with the sent one

// 300 ms of silence, then a sweep (2 s unless told) between the two frequencies: every 20 ms
// frame differs.
inline QVector<std::int16_t> sweep(double from, double to, int ms = 2000) {
    QVector<std::int16_t> s(2400, 0);
    const int n = audio::ALaw::kSampleRate * ms / 1000;
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        const double f = from + (to - from) * i / n;
        phase += 2 * M_PI * f / audio::ALaw::kSampleRate;
        s.append(std::int16_t(8000 * std::sin(phase)));
    }
    return s;
}

inline QVector<std::int16_t> alawRoundTrip(const QVector<std::int16_t>& in) {
    QVector<std::int16_t> out(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        out[i] = audio::ALaw::decode(audio::ALaw::encode(in[i]));
    }
    return out;
}

inline double correlation(const std::int16_t* a, const std::int16_t* b, qsizetype n) {
    double ab = 0, aa = 0, bb = 0;
    for (qsizetype i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

inline double energy(const std::int16_t* a, qsizetype n) {
    double e = 0;
    for (qsizetype i = 0; i < n; ++i) {
        e += double(a[i]) * a[i];
    }
    return e / double(n);
}

struct FrameMatch {
    int voicedFrames = 0;
    int found = 0;       // found in order, each after the one before
    qsizetype first = -1; // where the first and last voiced frames were heard
    qsizetype last = -1;
    double worst = 1;
};

// Each voiced frame of the reference, looked for in the recording after the previous one found
// (the speaker may insert silence between frames when a packet is late, never reorder them).
inline FrameMatch matchFrames(const QVector<std::int16_t>& reference, const QVector<std::int16_t>& recording) {
    FrameMatch m;
    qsizetype from = 0;
    for (qsizetype k = 0; k + kFrame <= reference.size(); k += kFrame) {
        const std::int16_t* ref = reference.constData() + k;
        if (energy(ref, kFrame) < 1e5) {
            continue;
        }
        ++m.voicedFrames;
        // Frames land on the speaker's 20 ms grid, shifted by the grid's offset.
        qsizetype at = -1;
        double best = 0;
        // The first frame anywhere; each next one within 2 s of the one before.
        const qsizetype until = m.found == 0 ? recording.size() : from + 8000 * 2;
        for (qsizetype p = from; p + kFrame <= recording.size() && p < until; ++p) {
            const double c = correlation(ref, recording.constData() + p, kFrame);
            if (c > kMatch && c > best) {
                best = c;
                at = p;
            } else if (at >= 0) {
                break; // past the peak
            }
        }
        if (at < 0) {
            continue;
        }
        ++m.found;
        m.worst = std::min(m.worst, best);
        if (m.first < 0) {
            m.first = at;
        }
        m.last = at;
        from = at + kFrame;
    }
    return m;
}

// Where the sound is heard in the recording (best normalised correlation over its length), or -1.
inline qsizetype findSound(const audio::Sound& sound, const QVector<std::int16_t>& recording, qsizetype from, qsizetype to) {
    const auto n = qsizetype(sound.size());
    qsizetype at = -1;
    double best = 0.8;
    for (qsizetype p = std::max<qsizetype>(0, from); p + n <= recording.size() && p <= to; ++p) {
        const double c = correlation(sound.data(), recording.constData() + p, n);
        if (c > best) {
            best = c;
            at = p;
        }
    }
    return at;
}

// 300 ms of silence, then a steady tone of that frequency for the given time.
inline QVector<std::int16_t> tone(double frequency, int ms, double amplitude = 6000) {
    QVector<std::int16_t> s(2400, 0);
    const int n = audio::ALaw::kSampleRate * ms / 1000;
    for (int i = 0; i < n; ++i) {
        s.append(std::int16_t(amplitude * std::sin(2 * M_PI * frequency * i / audio::ALaw::kSampleRate)));
    }
    return s;
}

// The amplitude of one frequency in n samples (a single DFT bin).
inline double amplitudeAt(const std::int16_t* a, qsizetype n, double frequency) {
    double re = 0, im = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const double w = 2 * M_PI * frequency * double(i) / audio::ALaw::kSampleRate;
        re += a[i] * std::cos(w);
        im += a[i] * std::sin(w);
    }
    return 2 * std::hypot(re, im) / double(n);
}

// Rooms whose members talk: each member's fake microphone plays its signal file (if given) and its
// fake speaker records into a file of its own.
class VoiceEndToEnd : public RoomEndToEnd {
protected:
    void SetUp() override {
        RoomEndToEnd::SetUp();
        // To listen to or measure the recordings afterwards.
        if (qEnvironmentVariableIsSet("TAVMESH_VOICE_KEEP")) {
            dir_.setAutoRemove(false);
            std::fprintf(stderr, "recordings in %s\n", qPrintable(dir_.path()));
        }
    }
    // Its files and its recording named after its folder (by default the member's name).
    Member& talker(const QString& name, const QVector<std::int16_t>& signal = {}, const QString& folder = {}) {
        const QString files = folder.isEmpty() ? name : folder;
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("TAVMESH_AUDIO_FAKE_RECORD"), recordOf(files));
        if (!signal.isEmpty()) {
            const QString path = dir_.filePath(files + "-signal.wav");
            audio::WavFile::write(path, signal);
            extra.insert(QStringLiteral("TAVMESH_AUDIO_FAKE_SIGNAL"), path);
        }
        return member(name, extra, files);
    }
    QString recordOf(const QString& name) const { return dir_.filePath(name + ".wav"); }
    // The peer's speaker goes on writing its file (and its header's length) while this reads: a
    // read that caught the header ahead of the samples is taken again.
    QVector<std::int16_t> recording(const QString& name) const {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (auto samples = audio::WavFile::read(recordOf(name))) {
                return *samples;
            }
            QThread::msleep(10);
        }
        return {};
    }
    // Every voiced frame of what `who` said (voicedMs of it) is in the listener's recording since
    // `before`, in order.
    void expectHeardWhole(const QString& listener, qsizetype before, const QVector<std::int16_t>& said,
                          const QString& who, int voicedMs) const {
        const FrameMatch m = matchFrames(alawRoundTrip(said), recording(listener).mid(before));
        std::fprintf(stderr, "%s: %d of %d frames heard\n", qPrintable(who), m.found, m.voicedFrames);
        EXPECT_EQ(m.voicedFrames, voicedMs / 20) << who.toStdString();
        EXPECT_EQ(m.found, m.voicedFrames) << "frames of " << who.toStdString() << "'s talk lost";
    }
    static int captured(Member& m) { return m.ask("captured", "captured").section(' ', 1).toInt(); }
    // How far the listener's speaker is behind the talker's microphone now (secondsBehind), the
    // talker's signal given after its A-law round trip.
    std::optional<double> behind(Member& talker, const QString& listener, const QVector<std::int16_t>& said) {
        const qsizetype saidSoFar = qsizetype(captured(talker)) * kFrame;
        return secondsBehind(said, saidSoFar, recording(listener));
    }
    // The first member opens the lobby and admits whoever asks, the others join it, and each then
    // knows every member.
    static void lobbyOf(const QList<Member*>& members) {
        Member& owner = *members.front();
        owner.enter("lobby", "answer admit");
        ASSERT_TRUE(owner.waitForCallback("join"));
        QStringList addresses{owner.address()};
        for (Member* m : members.mid(1)) {
            m->enter("lobby");
            ASSERT_TRUE(m->waitForCallback("join"));
            addresses << m->address();
        }
        // The owner's own announcement and each admission.
        ASSERT_TRUE(owner.waitForCallbackCount("join", int(members.size())));
        for (Member* m : members) {
            ASSERT_TRUE(m->waitForMembers(addresses));
        }
    }
};

} // namespace tavmesh::test
