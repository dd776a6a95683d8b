/*
 * Gathers what the sound libraries print and hands it to one sink. The ALSA and JACK handlers
 * deliver directly, while quietly points stderr at a pipe that a reader thread splits into lines.
 * Lines of the process's own log caught in that pipe are written back to the saved stderr. The
 * rest is delivered once stderr is restored and the reader has finished.
 */
#include "platform/audio/AudioLibraryMessages.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tavmesh::platform::audio {

namespace {

std::mutex sinkMutex;
AudioLibraryMessages::Sink& currentSink() {
    static AudioLibraryMessages::Sink sink;
    return sink;
}

extern "C" void alsaMessage(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[AudioLibraryMessages::kMaxLineBytes];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts the formatted text to 1023 bytes plus the terminator; the prefix and the
    // error text are added afterwards and do not count towards that limit.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    QString message = QStringLiteral("ALSA lib %1:%2:(%3) %4").arg(QString::fromUtf8(file)).arg(line).arg(
        QString::fromUtf8(function), QString::fromUtf8(text));
    if (err != 0) {
        message += QStringLiteral(": ") + QString::fromUtf8(snd_strerror(err));
    }
    AudioLibraryMessages::deliver(message);
}

// Where a line of this process's own log (LogSink's format) starts in text, or -1: a library line
// left without its end runs into the next line written.
qsizetype ownLogLineAt(const QByteArray& text) {
    static const QRegularExpression own(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\S+\\[%1\\] ").arg(qint64(::getpid())));
    const QString line = QString::fromUtf8(text);
    const QRegularExpressionMatch match = own.match(line);
    // The match position counts UTF-16 units, but callers cut bytes, so the prefix is converted
    // back to measure it: one "é" before the stamp gives position 1 but byte offset 2.
    return match.hasMatch() ? line.left(match.capturedStart()).toUtf8().size() : -1;
}

} // namespace

void AudioLibraryMessages::deliver(const QString& line) {
    Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink();
    }
    if (sink) {
        sink(line);
    }
}

void AudioLibraryMessages::installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(&alsaMessage);
        jack_set_error_function([](const char* text) { deliver(QStringLiteral("JACK ") + QString::fromUtf8(text)); });
        jack_set_info_function([](const char* text) { deliver(QStringLiteral("JACK ") + QString::fromUtf8(text)); });
    });
}

void AudioLibraryMessages::setSink(Sink sink) {
    {
        std::lock_guard lock(sinkMutex);
        currentSink() = std::move(sink);
    }
    // Called after the lock is released; call_once makes repeated calls from here and from quietly
    // harmless.
    installHandlers();
}

void AudioLibraryMessages::quietly(const std::function<void()>& call) {
    if (!call) {
        return;
    }
    // Done before stderr is redirected, so handler messages take the direct path even when no sink
    // was ever set.
    installHandlers();
    static std::mutex one;
    // Descriptor 2 belongs to the whole process, so two overlapping captures would save and
    // restore each other's pipe. The lock is held to the end of the function, so neither call nor
    // the sink may enter quietly again.
    std::lock_guard lock(one);
    // Pushes out text buffered before the call, which would otherwise land in the pipe and be
    // taken for library output.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    int ends[2] = {-1, -1};
    // If any step of the redirection fails, the opened descriptors are closed and the call still
    // runs, with stderr left uncaptured.
    if (saved < 0 || ::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        if (saved >= 0) {
            ::close(saved);
        }
        if (ends[0] >= 0) {
            ::close(ends[0]);
            ::close(ends[1]);
        }
        call();
        return;
    }
    ::close(ends[1]);
    // Drained while the call runs, so a talkative library never fills the pipe. A child the library
    // started may hold the pipe open: the reader stops once told, not only at its end.
    std::atomic<bool> done{false};
    QList<QByteArray> chatter;
    std::thread reader([&, in = ends[0]] {
        QByteArray pending;
        char buffer[4096];
        auto line = [&](const QByteArray& text) {
            const qsizetype own = ownLogLineAt(text);
            const QByteArray theirs = own < 0 ? text : text.left(own);
            if (!theirs.trimmed().isEmpty()) {
                chatter.append(theirs.left(kMaxLineBytes));
            }
            // The newline was removed when the line was split off, so it is put back before the
            // line goes to the real stderr.
            if (own >= 0) {
                const QByteArray ours = text.mid(own) + '\n';
                [[maybe_unused]] const ssize_t n = ::write(saved, ours.constData(), std::size_t(ours.size()));
            }
        };
        for (;;) {
            pollfd p{in, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready > 0) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                pending.append(buffer, qsizetype(n));
                qsizetype end = 0;
                while ((end = pending.indexOf('\n')) >= 0) {
                    line(pending.left(end));
                    pending.remove(0, end + 1);
                }
                // Without a newline the buffer would keep growing, so an overlong piece is handled
                // as a line of its own; the sink gets at most its first kMaxLineBytes bytes.
                if (pending.size() > kMaxLineBytes) {
                    line(pending);
                    pending.clear();
                }
                continue;
            }
            if (ready < 0 && errno != EINTR) {
                break;
            }
            // The flag counts only after a 20 ms wait found nothing to read, so output already in
            // the pipe is drained first.
            if (ready == 0 && done.load()) {
                break;
            }
        }
        if (!pending.isEmpty()) {
            line(pending);
        }
    });
    call();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    // Set after stderr is restored, when this process no longer writes into the pipe through it.
    done.store(true);
    reader.join();
    ::close(ends[0]);
    ::close(saved);
    // Safe to read without a lock because the reader has been joined. With stderr restored, a sink
    // that prints there does not feed its own output back into the capture.
    for (const QByteArray& text : chatter) {
        deliver(QString::fromUtf8(text));
    }
}

} // namespace tavmesh::platform::audio
