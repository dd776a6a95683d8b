#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>

namespace tavmesh::platform {

// The platform log: every line the system writes ends up here. Until a program opens its platform
// log, each line goes to stderr with a time stamp and a process prefix. Once opened, every line also
// goes to the program's log file and the lines from INFO up (or from the configured level, when
// lower) to the systemd journal when there is one, while the terminal keeps only warnings and
// errors (or everything from the configured level, when lower; everything when verbose). Tests
// install a capture instead, which takes every line.
class LogSink {
public:
    using Writer = std::function<void(const QString& line)>;

    // The levels, lowest first; the middleware's loggers use the same ones.
    static constexpr int kLevelTrace = 0;
    static constexpr int kLevelDebug = 1;
    static constexpr int kLevelInfo = 2;
    static constexpr int kLevelWarn = 3;
    static constexpr int kLevelError = 4;
    static constexpr int kLevelFatal = 5;
    static constexpr int kLevelOff = 6;
    // A line that names no level of its own.
    static constexpr int kPlainLevel = kLevelInfo;

    struct Options {
        // The log file; empty: none.
        QString filePath;
        qint64 maxFileBytes = 0; // 0: LogFile::kDefaultMaxBytes
        // The journal's socket; empty: none.
        QString journalSocket;
        // The program's name in the journal.
        QString identifier;
        // Every line on the terminal too.
        bool verbose = false;
        // The terminal.
        std::FILE* terminal = stderr;
    };

    // Writes one line at the level its prefix names ("[DEBUG] - ...", "[ERROR] - ..."; kPlainLevel
    // without one). Embedded line breaks are replaced so that a message stays one line.
    static void write(const QString& line);
    // Writes one line at a level.
    static void write(int level, const QString& line);
    // The level a free line's prefix names, after any leading blanks; kPlainLevel for none.
    static int levelOf(const QString& line);

    // From now on lines go where the options say (see above). False, with the reason, when the log
    // file cannot be opened: the rest of the options hold all the same. Opening again replaces them.
    static bool openPlatformLog(const Options& options, QString* error);
    // Back to stderr alone (tests).
    static void closePlatformLog();
    // The level the settings ask for (the middleware's default level); kLevelOff until set.
    static void setConfiguredLevel(int level);

    // Replaces the writer; an empty writer restores the outputs above. Returns the previous one.
    static Writer setWriter(Writer writer);

    // The default line format: "2026-12-19 03:40:22.123 sondrel[4242] <line>".
    static QString decorate(const QString& line);
};

// Collects every line written while it lives; restores the previous writer when destroyed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();

private:
    LogSink::Writer previous_;
};

} // namespace tavmesh::platform
