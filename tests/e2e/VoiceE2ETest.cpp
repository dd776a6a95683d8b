// The voice path between member processes through tavmesh-server's streaming proxy, each member on
// the fake sound device: the talker's microphone plays a tone sweep, each listener's speaker
// records what it is given, and the recordings are compared with the sweep after its A-law round
// trip, frame by frame.
#include "platform/audio/ALaw.h"
#include "platform/audio/Sound.h"
#include "platform/audio/WavFile.h"
#include "server/ServerServices.h"
#include "server/TavmeshServer.h"
#include "tests/e2e/LoopbackServer.h"
#include "tests/support/EventLoopWait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace tavmesh;
using test::waitUntil;
using namespace std::chrono_literals;
namespace audio = tavmesh::platform::audio;

namespace {

constexpr const char* kLogin = "voice@example.org";
constexpr const char* kPassword = "pw";
constexpr int kFrame = 160;
constexpr double kMatch = 0.95; // normalised correlation of a received frame with the sent one

QString member(const QString& user, const QString& room) {
    return QStringLiteral("tavurl://dev-%1:%1@example.org/sondrel/%2/localReceiver/").arg(user, room);
}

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

class Peer {
public:
    Peer(const QString& user, const QString& naming, const QString& proxy, const QTemporaryDir& dir,
         const QVector<std::int16_t>& signal = {})
        : user_(user), record_(dir.filePath(user + ".wav")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TAVMESH_AUDIO_DEVICE", "fake");
        env.insert("TAVMESH_AUDIO_FAKE_RECORD", record_);
        if (!signal.isEmpty()) {
            const QString path = dir.filePath(user + "-signal.wav");
            audio::WavFile::write(path, signal);
            env.insert("TAVMESH_AUDIO_FAKE_SIGNAL", path);
        }
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVMESH_E2E_VOICE_PEER),
                       {naming, proxy, kLogin, kPassword, "dev-" + user, user});
    }
    ~Peer() {
        process_.write("exit\n");
        process_.closeWriteChannel();
        if (!process_.waitForFinished(15000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    void send(const QString& line) { process_.write((line + "\n").toUtf8()); }
    // Waits for a line starting with prefix; every line read is kept.
    bool waitFor(const QString& prefix, std::chrono::milliseconds timeout = 20s) {
        bool found = false;
        waitUntil(
            [&] {
                while (process_.canReadLine()) {
                    lines_.append(QString::fromUtf8(process_.readLine()).trimmed());
                }
                for (qsizetype i = seen_; i < lines_.size() && !found; ++i) {
                    if (lines_[i].startsWith(prefix)) {
                        seen_ = i + 1;
                        found = true;
                    }
                }
                return found;
            },
            timeout);
        return found;
    }
    QString ask(const QString& command, const QString& prefix) {
        send(command);
        if (!waitFor(prefix)) {
            return QString();
        }
        return lines_[seen_ - 1];
    }
    QStringList linesSoFar() {
        waitFor("\x01", 10ms);
        return lines_;
    }
    QVector<std::int16_t> recording() const { return audio::WavFile::read(record_).value_or(QVector<std::int16_t>()); }
    const QString& user() const { return user_; }
    std::string state() {
        return QStringLiteral("state %1 error %2 lines [%3]")
            .arg(int(process_.state()))
            .arg(process_.errorString())
            .arg(lines_.join('|'))
            .toStdString();
    }

private:
    QString user_;
    QString record_;
    QProcess process_;
    QStringList lines_;
    qsizetype seen_ = 0;
};

class VoiceE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // To listen to or measure the recordings afterwards.
        if (qEnvironmentVariableIsSet("TAVMESH_VOICE_KEEP")) {
            dir_.setAutoRemove(false);
            std::fprintf(stderr, "recordings in %s\n", qPrintable(dir_.path()));
        }
        server_ = server::TavmeshServer::create(test::loopbackServerConfig(dir_.filePath("data"), kLogin, kPassword));
        ASSERT_TRUE(server_);
        server::ServerServices::install(*server_, test::loopbackServerConfig(dir_.filePath("data"), kLogin, kPassword));
        ASSERT_TRUE(server_->start());
        proxy_ = QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_->httpPort());
    }
    std::unique_ptr<Peer> peer(const QString& user, const QVector<std::int16_t>& signal = {}) {
        auto p = std::make_unique<Peer>(user, dir_.filePath("naming"), proxy_, dir_, signal);
        EXPECT_TRUE(p->waitFor("ready")) << user.toStdString() << " " << p->state();
        return p;
    }
    static void open(Peer& p, const QString& room) {
        p.send("open " + room);
        ASSERT_TRUE(p.waitFor("up " + room)) << p.user().toStdString();
    }

    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
    QString proxy_;
};

TEST_F(VoiceE2ETest, ABurstReachesEveryAdmittedListenerWholeInOrderWithItsBeeps) {
    const QVector<std::int16_t> signal = sweep(300, 3000);
    auto anna = peer("anna", signal);
    auto bob = peer("bob");
    auto carl = peer("carl");
    auto dora = peer("dora", sweep(500, 2500)); // never admitted
    for (Peer* p : {anna.get(), bob.get(), carl.get(), dora.get()}) {
        open(*p, "lobby");
    }
    const QString admitted = member("anna", "lobby") + " " + member("bob", "lobby") + " " + member("carl", "lobby");
    for (Peer* p : {anna.get(), bob.get(), carl.get()}) {
        EXPECT_FALSE(p->ask("members " + admitted, "members").isNull());
    }
    EXPECT_EQ(anna->ask("add " + member("bob", "lobby") + " " + member("carl", "lobby"), "added"), "added yes");

    EXPECT_EQ(anna->ask("talk", "talking"), "talking yes");
    for (Peer* p : {bob.get(), carl.get()}) {
        EXPECT_TRUE(p->waitFor("receiving YES " + member("anna", "lobby"))) << p->user().toStdString();
    }
    QThread::msleep(2600); // the sweep plays to its end
    EXPECT_EQ(anna->ask("release", "released"), "released");
    for (Peer* p : {bob.get(), carl.get()}) {
        EXPECT_TRUE(p->waitFor("receiving NO")) << p->user().toStdString();
    }
    QThread::msleep(300); // the end beep plays out

    const QVector<std::int16_t> expected = alawRoundTrip(signal);
    const audio::Sound* start = audio::Sound::resource("comm_start");
    const audio::Sound* end = audio::Sound::resource("comm_end");
    ASSERT_TRUE(start && end);
    for (Peer* p : {bob.get(), carl.get()}) {
        const auto heard = p->recording();
        const FrameMatch m = matchFrames(expected, heard);
        EXPECT_EQ(m.voicedFrames, 100);
        EXPECT_EQ(m.found, m.voicedFrames) << p->user().toStdString() << ": frames missing or out of order";
        EXPECT_GT(m.worst, kMatch);
        const qsizetype startBeep = findSound(*start, heard, 0, m.first);
        const qsizetype endBeep = findSound(*end, heard, m.last, heard.size());
        EXPECT_GE(startBeep, 0) << p->user().toStdString() << ": no start beep before the voice";
        EXPECT_GE(endBeep, 0) << p->user().toStdString() << ": no end beep after the voice";
        if (endBeep >= 0) {
            // One second of silence (give or take a period) ends the burst.
            EXPECT_NEAR(double(endBeep - m.last) / 8000.0, 1.0 + 0.3, 0.35);
        }
    }

    // A member who was never admitted hears nobody, and nobody hears it.
    const qsizetype bobBefore = bob->recording().size();
    const qsizetype carlBefore = carl->recording().size();
    EXPECT_EQ(dora->ask("add " + member("bob", "lobby") + " " + member("carl", "lobby"), "added"), "added yes");
    EXPECT_EQ(dora->ask("talk", "talking"), "talking yes");
    QThread::msleep(1500);
    dora->ask("release", "released");
    QThread::msleep(300);
    for (const QString& line : dora->linesSoFar()) {
        EXPECT_FALSE(line.startsWith("receiving")) << line.toStdString();
    }
    for (auto [p, before] : {std::pair{bob.get(), bobBefore}, std::pair{carl.get(), carlBefore}}) {
        EXPECT_FALSE(p->linesSoFar().contains("receiving YES " + member("dora", "lobby")));
        const auto heard = p->recording();
        EXPECT_GT(heard.size(), before + 8000) << "the speaker ran on";
        for (qsizetype i = before; i < heard.size(); ++i) {
            ASSERT_LT(std::abs(heard[i]), 64) << p->user().toStdString() << " heard something at " << i;
        }
    }
    const audio::Sound* ownEnd = audio::Sound::resource("comm_end");
    for (std::int16_t s : dora->recording()) {
        ASSERT_LE(std::abs(s), 6100) << "nothing but dora's own beeps on her speaker";
    }
    EXPECT_GE(findSound(*ownEnd, dora->recording(), 0, dora->recording().size()), 0);

    // A listener who left hears nothing more.
    EXPECT_EQ(carl->ask("leave", "left"), "left");
    const qsizetype carlHeard = carl->recording().size();
    const int bursts = int(bob->linesSoFar().filter("receiving YES").size());
    EXPECT_EQ(anna->ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(bob->waitFor("receiving YES " + member("anna", "lobby")));
    QThread::msleep(500);
    anna->ask("release", "released");
    EXPECT_TRUE(bob->waitFor("receiving NO"));
    EXPECT_EQ(bob->linesSoFar().filter("receiving YES").size(), bursts + 1);
    EXPECT_EQ(carl->linesSoFar().filter("receiving YES").size(), 1);
    EXPECT_EQ(carl->recording().size(), carlHeard);
}

TEST_F(VoiceE2ETest, LeavingARoomWhileTalkingTheNextRoomIsHeardAndNotCaptured) {
    const QVector<std::int16_t> signal = sweep(400, 2800);
    auto anna = peer("anna");
    auto bob = peer("bob", signal);
    open(*anna, "lobby");
    open(*bob, "lobby");
    anna->ask("members " + member("bob", "lobby"), "members");
    EXPECT_EQ(anna->ask("add " + member("bob", "lobby"), "added"), "added yes");
    EXPECT_EQ(anna->ask("talk", "talking"), "talking yes");
    QThread::msleep(300);

    open(*anna, "hall"); // leaves the lobby while talking
    const int captured = anna->ask("captured", "captured").section(' ', 1).toInt();
    // One command at a time: the peer reads a line per wake-up.
    EXPECT_EQ(bob->ask("leave", "left"), "left");
    open(*bob, "hall");
    bob->ask("members " + member("anna", "hall"), "members");
    anna->ask("members " + member("bob", "hall"), "members");
    EXPECT_EQ(bob->ask("add " + member("anna", "hall"), "added"), "added yes");
    EXPECT_EQ(bob->ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(anna->waitFor("receiving YES " + member("bob", "hall")));
    QThread::msleep(2600);
    bob->ask("release", "released");
    EXPECT_TRUE(anna->waitFor("receiving NO"));

    const FrameMatch m = matchFrames(alawRoundTrip(signal), anna->recording());
    EXPECT_EQ(m.found, m.voicedFrames);
    EXPECT_EQ(anna->ask("captured", "captured").section(' ', 1).toInt(), captured) << "the microphone stayed off";
}

} // namespace
