/*
 * Checks that what audio libraries print ends up in a sink and not on the terminal. Terminal sends
 * stderr to a file and Sink collects the lines handed over by AudioLibraryMessages; each test sets
 * up both, makes the noisy calls and then looks at what arrived where. Reading text() ends the
 * redirection, so it has to follow the last output that counts. Both objects change state of the
 * whole process and undo it when they go.
 */
#include "platform/audio/AudioLibraryMessages.h"
#include "platform/audio/PortAudioBackend.h"
#include "platform/log/LogSink.h"

#include <QFile>
#include <QTemporaryDir>
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace tavmesh::platform::audio {
namespace {

// What reaches the terminal while it lives: stderr goes to a file.
class Terminal {
public:
    Terminal() : path_(dir_.filePath("stderr")) {
        // Text still held in the stream's buffer belongs to the old target and must leave before
        // the descriptor is switched.
        std::fflush(stderr);
        // Keeps the real stderr open under another number, as the only way back to it.
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::open(path_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~Terminal() { restore(); }
    // Restores first, so that buffered output is in the file before it is read. Whatever is
    // printed after this call is no longer included.
    QString text() {
        restore();
        QFile file(path_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    // Runs from both text() and the destructor. Setting saved_ to -1 makes the second call do
    // nothing; otherwise it would use a descriptor that is already closed and perhaps in use for
    // something else.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    // Declared before path_, because the constructor builds path_ from it.
    QTemporaryDir dir_;
    QString path_;
    int saved_ = -1;
};

struct Sink {
    std::mutex mutex;
    QStringList lines;
    Sink() {
        AudioLibraryMessages::setSink([this](const QString& line) {
            // A message may arrive on a library's own thread, so lines is touched only under the
            // mutex and all() hands out a copy.
            std::lock_guard lock(mutex);
            lines.append(line);
        });
    }
    // The installed function holds a pointer to this object, so it must be removed before the
    // object is gone.
    ~Sink() { AudioLibraryMessages::setSink({}); }
    QStringList all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(AudioLibraryMessagesTest, WhatACallPrintsGoesToTheSinkAndOurOwnLogStillReachesTheTerminal) {
    Sink sink;
    Terminal terminal;
    AudioLibraryMessages::quietly([] {
        std::fprintf(stderr, "library says one\n");
        const char raw[] = "library says two\nand a last line without its end";
        // Writes to the descriptor directly, past the stdio buffer, so both ways of printing are
        // covered. The count leaves out the closing NUL. The last line has no line break and must
        // still be delivered when the call ends.
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, raw, sizeof raw - 1);
        LogSink::write(QStringLiteral("our own line"));
    });
    // Shows that stderr works normally again once quietly has returned.
    std::fprintf(stderr, "after the call\n");
    const QString shown = terminal.text();
    EXPECT_TRUE(shown.contains("our own line")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("after the call"));
    EXPECT_FALSE(shown.contains("library says")) << shown.toStdString();
    EXPECT_EQ(sink.all(), (QStringList{"library says one", "library says two", "and a last line without its end"}));
}

TEST(AudioLibraryMessagesTest, AlsaAndJackMessagesGoToTheSinkWhereverTheyHappen) {
    Sink sink;
    Terminal terminal;
    snd_pcm_t* pcm = nullptr;
    // Not wrapped in quietly: the message has to find its way to the sink without it.
    EXPECT_LT(snd_pcm_open(&pcm, "tavmesh_no_such_device", SND_PCM_STREAM_PLAYBACK, 0), 0);
    jack_status_t status{};
    // With JackNoStartServer the library does not launch a server, so without a running one this
    // gives null and a complaint.
    jack_client_t* client = jack_client_open("tavmesh-test", JackNoStartServer, &status);
    const QString shown = terminal.text();
    EXPECT_FALSE(shown.contains("ALSA")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("server", Qt::CaseInsensitive)) << shown.toStdString();
    EXPECT_FALSE(sink.all().filter("Unknown PCM tavmesh_no_such_device").isEmpty()) << sink.all().join('\n').toStdString();
    if (client != nullptr) {
        jack_client_close(client); // a JACK server runs here: nothing to complain about
    } else {
        EXPECT_FALSE(sink.all().filter("JACK").isEmpty()) << sink.all().join('\n').toStdString();
    }
}

// Probing the default sound card, whatever this machine has: the terminal hears nothing of it.
TEST(AudioLibraryMessagesTest, OpeningTheSoundCardPrintsNothing) {
    Sink sink;
    Terminal terminal;
    struct Silent : AudioIO {
        void captured(const std::uint8_t*, std::size_t) override {}
        // The byte 0xd5 is the A-law code for sample 0, so the sound card plays silence.
        void render(std::uint8_t* alaw, std::size_t count) override { std::fill(alaw, alaw + count, 0xd5); }
    } io;
    PortAudioBackend backend;
    PortAudioBackend::hasDevices();
    // Either outcome is fine, since only the output on the terminal is checked.
    if (backend.start(Direction::Both, &io)) {
        backend.stop();
    }
    EXPECT_EQ(terminal.text(), QString());
}

} // namespace
} // namespace tavmesh::platform::audio
