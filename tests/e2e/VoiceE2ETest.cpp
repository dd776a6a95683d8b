// The voice path between members of real rooms, each a room peer of its own on the fake sound
// device, through tavmesh-server: the talker's microphone plays a tone sweep, each admitted
// listener's speaker records what it is given, and the recordings are compared with the sweep
// after its A-law round trip, frame by frame.
#include "platform/audio/ALaw.h"
#include "platform/audio/Sound.h"
#include "platform/audio/WavFile.h"
#include "tests/e2e/RoomEndToEnd.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>

using namespace tavmesh;
using namespace tavmesh::test;
namespace audio = tavmesh::platform::audio;

namespace {

constexpr int kFrame = 160;
constexpr double kMatch = 0.95; // normalised correlation of a received frame with the sent one

// 300 ms of silence, then a 2 s sweep from 300 Hz to 3000 Hz: every 20 ms frame differs.
QVector<std::int16_t> sweep(double from, double to) {
    QVector<std::int16_t> s(2400, 0);
    const int n = 16000;
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        const double f = from + (to - from) * i / n;
        phase += 2 * M_PI * f / audio::ALaw::kSampleRate;
        s.append(std::int16_t(8000 * std::sin(phase)));
    }
    return s;
}

QVector<std::int16_t> alawRoundTrip(const QVector<std::int16_t>& in) {
    QVector<std::int16_t> out(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        out[i] = audio::ALaw::decode(audio::ALaw::encode(in[i]));
    }
    return out;
}

double correlation(const std::int16_t* a, const std::int16_t* b, qsizetype n) {
    double ab = 0, aa = 0, bb = 0;
    for (qsizetype i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

double energy(const std::int16_t* a, qsizetype n) {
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
FrameMatch matchFrames(const QVector<std::int16_t>& reference, const QVector<std::int16_t>& recording) {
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
qsizetype findSound(const audio::Sound& sound, const QVector<std::int16_t>& recording, qsizetype from, qsizetype to) {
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
QVector<std::int16_t> tone(double frequency, int ms, double amplitude = 6000) {
    QVector<std::int16_t> s(2400, 0);
    const int n = audio::ALaw::kSampleRate * ms / 1000;
    for (int i = 0; i < n; ++i) {
        s.append(std::int16_t(amplitude * std::sin(2 * M_PI * frequency * i / audio::ALaw::kSampleRate)));
    }
    return s;
}

// The amplitude of one frequency in n samples (a single DFT bin).
double amplitudeAt(const std::int16_t* a, qsizetype n, double frequency) {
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
    Member& talker(const QString& name, const QVector<std::int16_t>& signal = {}) {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("TAVMESH_AUDIO_FAKE_RECORD"), recordOf(name));
        if (!signal.isEmpty()) {
            const QString path = dir_.filePath(name + "-signal.wav");
            audio::WavFile::write(path, signal);
            extra.insert(QStringLiteral("TAVMESH_AUDIO_FAKE_SIGNAL"), path);
        }
        return member(name, extra);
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
    static int captured(Member& m) { return m.ask("captured", "captured").section(' ', 1).toInt(); }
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

TEST_F(VoiceEndToEnd, ABurstReachesEveryAdmittedListenerWholeInOrderWithItsBeepsAndNobodyElse) {
    const QVector<std::int16_t> signal = sweep(300, 3000);
    Member& anna = talker("anna", signal);
    anna.enter("lobby", "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    Member& bob = talker("bob");
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));
    Member& carl = talker("carl");
    carl.enter("lobby");
    ASSERT_TRUE(carl.waitForCallback("join"));
    // The owner's own announcement and each admission: every listener is a destination.
    ASSERT_TRUE(anna.waitForCallbackCount("join", 3));
    // A newcomer waiting for the owner of the private room, never admitted.
    EXPECT_EQ(anna.ask("answer ask", "answer"), "answer ask");
    Member& dora = talker("dora", sweep(500, 2500));
    dora.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + dora.address()));
    const QStringList admitted{anna.address(), bob.address(), carl.address()};
    for (Member* m : {&anna, &bob, &carl}) {
        ASSERT_TRUE(m->waitForMembers(admitted));
    }

    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    for (Member* m : {&bob, &carl}) {
        EXPECT_TRUE(m->waitForCallback("receiving 1 " + anna.address()));
    }
    QThread::msleep(2600); // the sweep plays to its end
    EXPECT_EQ(anna.ask("release", "released"), "released");
    for (Member* m : {&bob, &carl}) {
        EXPECT_TRUE(m->waitForCallback("receiving 0"));
    }
    QThread::msleep(300); // the end beep plays out
    EXPECT_EQ(dora.ask("talk", "talking"), "talking no") << "no talking before admission";

    const QVector<std::int16_t> expected = alawRoundTrip(signal);
    const audio::Sound* start = audio::Sound::resource("comm_start");
    const audio::Sound* end = audio::Sound::resource("comm_end");
    ASSERT_TRUE(start && end);
    for (const char* name : {"bob", "carl"}) {
        const auto heard = recording(name);
        const FrameMatch m = matchFrames(expected, heard);
        EXPECT_EQ(m.voicedFrames, 100);
        EXPECT_EQ(m.found, m.voicedFrames) << name << ": frames missing or out of order";
        EXPECT_GT(m.worst, kMatch);
        const qsizetype startBeep = findSound(*start, heard, 0, m.first);
        const qsizetype endBeep = findSound(*end, heard, m.last, heard.size());
        EXPECT_GE(startBeep, 0) << name << ": no start beep before the voice";
        EXPECT_GE(endBeep, 0) << name << ": no end beep after the voice";
        if (endBeep >= 0) {
            // One second of silence (give or take a period) ends the burst.
            EXPECT_NEAR(double(endBeep - m.last) / 8000.0, 1.0 + 0.3, 0.35);
        }
    }
    dora.settle(100);
    EXPECT_TRUE(dora.callbacks().filter("receiving").isEmpty()) << dora.callbacks().join('|').toStdString();
    for (std::int16_t s : recording("dora")) {
        ASSERT_LT(std::abs(s), 64) << "dora heard something";
    }
    EXPECT_EQ(captured(dora), 0) << "the waiting member's microphone stayed off";

    // A listener who left hears nothing more.
    EXPECT_EQ(carl.ask("leave", "left"), "left");
    ASSERT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));
    const qsizetype carlHeard = recording("carl").size();
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2));
    QThread::msleep(500);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    EXPECT_TRUE(bob.waitForCallbackCount("receiving 0", 2));
    carl.settle(300);
    EXPECT_EQ(carl.callbacks().count("receiving 1 " + anna.address()), 1);
    EXPECT_EQ(recording("carl").size(), carlHeard);
}

TEST_F(VoiceEndToEnd, LeavingARoomWhileTalkingTheNextRoomIsHeardAndNotCaptured) {
    const QVector<std::int16_t> signal = sweep(400, 2800);
    Member& anna = talker("anna");
    anna.enter("lobby", "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    Member& bob = talker("bob", signal);
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));
    ASSERT_TRUE(anna.waitForCallbackCount("join", 2));
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    QThread::msleep(300);

    // Leaves the lobby while talking (its owner: the lobby closes) and opens the hall.
    const QString opened = anna.ask("open hall", "open");
    ASSERT_TRUE(opened.startsWith("opened owner")) << opened.toStdString();
    const QString annaInHall = opened.section(' ', 2);
    ASSERT_TRUE(anna.waitForCallbackCount("join", 3)) << "its own announcement in the hall";
    const int before = captured(anna);
    ASSERT_TRUE(bob.waitForCallback("close"));
    const QString bobOpened = bob.ask("open hall", "open");
    ASSERT_TRUE(bobOpened.startsWith("opened joiner")) << bobOpened.toStdString();
    const QString bobInHall = bobOpened.section(' ', 2);
    ASSERT_TRUE(bob.waitForCallbackCount("join", 2));
    ASSERT_TRUE(bob.waitForMembers({annaInHall, bobInHall}));

    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(anna.waitForCallback("receiving 1 " + bobInHall));
    QThread::msleep(2600);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    EXPECT_TRUE(anna.waitForCallback("receiving 0"));

    const FrameMatch m = matchFrames(alawRoundTrip(signal), recording("anna"));
    EXPECT_EQ(m.voicedFrames, 100);
    EXPECT_EQ(m.found, m.voicedFrames);
    EXPECT_EQ(captured(anna), before) << "the microphone stayed off";
}

TEST_F(VoiceEndToEnd, TwoMembersTalkingAtOnceAreHeardMixedWithoutAddedDelayAndBothShown) {
    constexpr double kLow = 500;
    constexpr double kHigh = 2000;
    constexpr int kToneMs = 2000;
    Member& anna = talker("anna", tone(kLow, kToneMs));
    Member& bob = talker("bob", tone(kHigh, kToneMs));
    Member& carl = talker("carl");
    lobbyOf({&anna, &bob, &carl});
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(carl.waitForCallback("receiving 1 " + anna.address()));
    EXPECT_TRUE(carl.waitForCallback("receiving 1 " + bob.address()));
    QThread::msleep(kToneMs + 600);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    EXPECT_EQ(bob.ask("release", "released"), "released");
    EXPECT_TRUE(carl.waitForCallback("receiving 0"));
    QThread::msleep(300);

    // Carl's speaker, in 10 ms windows: which of the two tones each holds.
    const auto heard = recording("carl");
    constexpr qsizetype kWindow = 80;
    constexpr double kPresent = 2000; // of the tones' 6000
    QList<int> low, high;
    for (qsizetype p = 0; p + kWindow <= heard.size(); p += kWindow) {
        low.append(amplitudeAt(heard.constData() + p, kWindow, kLow) > kPresent);
        high.append(amplitudeAt(heard.constData() + p, kWindow, kHigh) > kPresent);
    }
    const qsizetype first = std::min(low.indexOf(1), high.indexOf(1));
    const qsizetype last = std::max(low.lastIndexOf(1), high.lastIndexOf(1));
    ASSERT_GE(first, 0) << "nothing heard";
    // Side by side, the two bursts take the time of one; queued one after the other they took both.
    const double seconds = double(last - first + 1) * kWindow / audio::ALaw::kSampleRate;
    EXPECT_LT(seconds, kToneMs / 1000.0 + 0.5);
    EXPECT_GT(seconds, kToneMs / 1000.0 - 0.3);
    // Away from the edges (where one talker started or ended a little before the other), every
    // window holds both voices: mixed, not taking turns packet by packet.
    int both = 0, windows = 0;
    for (qsizetype w = first + 30; w <= last - 30; ++w) {
        ++windows;
        both += low[w] && high[w];
    }
    ASSERT_GT(windows, 100);
    EXPECT_GE(double(both) / windows, 0.97) << both << " of " << windows << " windows hold both talkers";
}

// The server killed while a member talks and started again on its port over the same data folder:
// with both members still in the room, each is heard by the other again. How soon is printed (the
// aim is within 10 s of the server's return); the waits allow for a slow machine.
TEST_F(VoiceEndToEnd, AfterTheServerRestartsMidTalkEachMemberIsHeardAgain) {
    constexpr double kAnnaTone = 500;
    constexpr double kBobTone = 2000;
    constexpr int kToneMs = 60000;
    usePersonalLogins();
    Member& anna = talker("anna", tone(kAnnaTone, kToneMs));
    Member& bob = talker("bob", tone(kBobTone, kToneMs));
    lobbyOf({&anna, &bob});
    ASSERT_FALSE(HasFatalFailure());

    // Each has talked once: both senders hold a stream the old server gave them.
    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallback("receiving 1 " + bob.address()));
    EXPECT_EQ(bob.ask("release", "released"), "released");
    ASSERT_TRUE(anna.waitForCallback("receiving 0"));
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallback("receiving 1 " + anna.address()));
    QThread::msleep(500);

    stopServer();
    ASSERT_TRUE(bob.waitForCallback("receiving 0")) << "the listener notices the silence";
    const qsizetype bobBefore = recording("bob").size();
    const qsizetype annaBefore = recording("anna").size();
    QThread::msleep(1000);
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer sinceReturn;
    sinceReturn.start();

    // Anna held the button all along.
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2)) << "anna not heard again";
    const qint64 annaBack = sinceReturn.elapsed();
    std::fprintf(stderr, "anna heard again %lld ms after the server's return\n", static_cast<long long>(annaBack));
    QThread::msleep(1000);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 0", 2));

    // Bob's turn, his old stream refused by the new server.
    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallbackCount("receiving 1 " + bob.address(), 2)) << "bob not heard again";
    const qint64 bobBack = sinceReturn.elapsed();
    std::fprintf(stderr, "bob heard again %lld ms after the server's return\n", static_cast<long long>(bobBack));
    QThread::msleep(1000);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    ASSERT_TRUE(anna.waitForCallbackCount("receiving 0", 2));
    QThread::msleep(300);

    // 10 ms windows holding the other's tone after the restart: about the second each talked on.
    const auto windowsOf = [](const QVector<std::int16_t>& heard, qsizetype from, double frequency) {
        int held = 0;
        for (qsizetype p = from; p + 80 <= heard.size(); p += 80) {
            held += amplitudeAt(heard.constData() + p, 80, frequency) > 2000;
        }
        return held;
    };
    EXPECT_GT(windowsOf(recording("bob"), bobBefore, kAnnaTone), 80) << "bob heard anna after the restart";
    EXPECT_GT(windowsOf(recording("anna"), annaBefore, kBobTone), 80) << "anna heard bob after the restart";
    EXPECT_EQ(anna.members().size(), 2);
    EXPECT_EQ(bob.members().size(), 2);
}

} // namespace
