/*
 * Routes each log line to an installed writer or, without one, to the terminal, file and journal,
 * each with its own level test. `write` takes one mutex for the whole delivery, and opening,
 * closing and swapping the writer take the same mutex, so a line never meets half-changed outputs.
 * Only the configured level lives outside it, as an atomic. LogCapture is built on the writer hook
 * and collects into one list shared by the whole process.
 */
#include "platform/log/LogSink.h"

#include "platform/log/JournalSocket.h"
#include "platform/log/LogFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

// Guards the writer, the outputs and the captured lines; writing a line may happen on any thread.
std::mutex& sinkMutex() {
    // Created on first use, as are the other shared objects here, so a line logged during static
    // initialisation finds them ready.
    static std::mutex m;
    return m;
}

LogSink::Writer& currentWriter() {
    static LogSink::Writer w;
    return w;
}

QStringList& capturedLines() {
    static QStringList l;
    return l;
}

struct Outputs {
    bool open = false;
    bool verbose = false;
    std::FILE* terminal = stderr;
    std::unique_ptr<LogFile> file;
    std::unique_ptr<JournalSocket> journal;
};

Outputs& outputs() {
    static Outputs o;
    return o;
}

std::atomic<int>& configuredLevel() {
    static std::atomic<int> level{LogSink::kLevelOff};
    return level;
}

// The free lines' prefixes, by level number.
constexpr const char* kLevelPrefixes[] = {"[TRACE]", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[FATAL]"};

void toTerminal(std::FILE* terminal, const QByteArray& bytes) {
    std::fprintf(terminal, "%s\n", bytes.constData());
    std::fflush(terminal);
}

} // namespace

QString LogSink::decorate(const QString& line) {
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) {
        name = QStringLiteral("tavmesh");
    }
    // The line is filled in last, so a "%1" inside it stays as it is.
    return QStringLiteral("%1 %2[%3] %4")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), name)
        .arg(static_cast<qint64>(::getpid()))
        .arg(line);
}

int LogSink::levelOf(const QString& line) {
    qsizetype start = 0;
    while (start < line.size() && line.at(start).isSpace()) {
        ++start;
    }
    const QStringView rest = QStringView(line).mid(start);
    // The prefix must come first and match in case: "  [WARN] - x" gives 3, while "x [WARN]" falls
    // through to kPlainLevel.
    for (int level = kLevelTrace; level <= kLevelFatal; ++level) {
        if (rest.startsWith(QLatin1String(kLevelPrefixes[level]))) {
            return level;
        }
    }
    return kPlainLevel;
}

void LogSink::write(const QString& line) {
    write(levelOf(line), line);
}

void LogSink::write(int level, const QString& line) {
    QString oneLine = line;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    std::lock_guard lock(sinkMutex());
    if (currentWriter()) {
        // Runs with the mutex held, which is not recursive: a writer that logs or calls
        // `setWriter` would deadlock. It gets the line without time stamp or process prefix.
        currentWriter()(oneLine);
        return;
    }
    Outputs& out = outputs();
    const QByteArray decorated = decorate(oneLine).toUtf8();
    if (!out.open) {
        toTerminal(stderr, decorated);
        return;
    }
    const int configured = configuredLevel().load(std::memory_order_relaxed);
    // The configured level can only widen the terminal's output: DEBUG gives min(1, 3) = 1, while
    // ERROR gives min(4, 3) = 3, so warnings still show.
    if (out.verbose || level >= std::min(configured, kLevelWarn)) {
        toTerminal(out.terminal, decorated);
    }
    if (out.file) {
        out.file->append(decorated);
    }
    if (out.journal && level >= std::min(configured, kLevelInfo)) {
        // Sent undecorated, since the journal records the time and process ID itself.
        out.journal->send(level, oneLine);
    }
}

bool LogSink::openPlatformLog(const Options& options, QString* error) {
    std::unique_ptr<LogFile> file;
    bool fileOk = true;
    if (!options.filePath.isEmpty()) {
        // Opened before the mutex is taken, so a slow open holds up no other thread and a line
        // logged while opening can still get through.
        file =
            LogFile::open(options.filePath,
                          options.maxFileBytes > 0 ? options.maxFileBytes : LogFile::kDefaultMaxBytes, error);
        fileOk = file != nullptr;
    }
    std::unique_ptr<JournalSocket> journal;
    if (!options.journalSocket.isEmpty()) {
        // A missing journal leaves this null and is not reported: the result speaks for the log
        // file alone.
        journal = JournalSocket::connect(options.journalSocket, options.identifier);
    }
    std::lock_guard lock(sinkMutex());
    Outputs& out = outputs();
    out.open = true;
    out.verbose = options.verbose;
    out.terminal = options.terminal ? options.terminal : stderr;
    // Replacing the old file and journal destroys them and closes their descriptors, which is safe
    // from a concurrent `write` only under the lock.
    out.file = std::move(file);
    out.journal = std::move(journal);
    return fileOk;
}

void LogSink::closePlatformLog() {
    std::lock_guard lock(sinkMutex());
    // The configured level is not part of Outputs and survives closing.
    outputs() = Outputs{};
}

void LogSink::setConfiguredLevel(int level) {
    configuredLevel().store(level, std::memory_order_relaxed);
}

LogSink::Writer LogSink::setWriter(Writer writer) {
    std::lock_guard lock(sinkMutex());
    Writer previous = std::move(currentWriter());
    currentWriter() = std::move(writer);
    return previous;
}

LogCapture::LogCapture() {
    {
        // The lock ends with this block because `setWriter` takes the same mutex. The list is
        // shared, so starting a second capture also empties what the first one collected.
        std::lock_guard lock(sinkMutex());
        capturedLines().clear();
    }
    // The writer runs under the sink mutex already.
    previous_ = LogSink::setWriter([](const QString& line) { capturedLines().append(line); });
}

LogCapture::~LogCapture() {
    // Captures must end in reverse order of creation, or an earlier one's writer would be put back
    // after its end.
    LogSink::setWriter(std::move(previous_));
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(sinkMutex());
    return capturedLines();
}

bool LogCapture::contains(const QString& text) const {
    // `lines` locks and returns a copy, so the search runs without the mutex and must not take it
    // around this call.
    const QStringList all = lines();
    for (const QString& l : all) {
        if (l.contains(text)) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(sinkMutex());
    capturedLines().clear();
}

} // namespace tavmesh::platform
