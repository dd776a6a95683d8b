#pragma once

#include <QString>

namespace sondrel {

// The program's log, the desktop's stand-in for the phone's system log: every line goes to the file
// "sondrel.log" in the profile's folder (kept to LogFile::kDefaultMaxBytes, the one before as
// "sondrel.log.1") and to the systemd journal when there is one, under "sondrel"; the terminal keeps
// the warnings and errors, or everything when verbose (or from the "Debug" level, when lower).
class ApplicationLog {
public:
    static constexpr const char* kFileName = "sondrel.log";
    static constexpr const char* kIdentifier = "sondrel";
    // The journal's socket instead of its usual one; set empty, no journal (tests).
    static constexpr const char* kJournalSocketVariable = "TAVMESH_JOURNAL_SOCKET";
    static constexpr const char* kUnwritableLine =
        "[ERROR] - The log file %1 cannot be written (%2): only the journal and the terminal take the log";

    ApplicationLog() = delete;

    // Once, before the middleware starts. False when the file cannot be written (said on the
    // terminal): the journal and the terminal take the lines all the same. A null folder: no file.
    static bool open(const QString& folder, bool verbose);
    static QString filePath(const QString& folder) {
        return folder + QLatin1Char('/') + QLatin1String(kFileName);
    }
};

} // namespace sondrel
