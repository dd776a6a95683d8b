#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace tavmesh::platform {

// A program's log file, kept to a size: when a line would take it past the limit, the file becomes
// "<path>.1" (replacing the one before) and a new one begins, so the two together stay within
// twice the limit. Readable by its owner only. Not thread-safe: the sink calls it under its lock.
class LogFile {
public:
    static constexpr qint64 kDefaultMaxBytes = 4 * 1024 * 1024;
    static constexpr const char* kRotatedSuffix = ".1";

    // Null (with the reason) when the file cannot be opened for appending.
    static std::unique_ptr<LogFile> open(const QString& path, qint64 maxBytes, QString* error);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the line and a line break, in one write, so that what was written survives a crash.
    // False when the write failed.
    bool append(const QByteArray& line);
    const QString& path() const { return path_; }

private:
    LogFile(QString path, qint64 maxBytes, int fd, qint64 size);
    bool rotate();

    const QString path_;
    const qint64 maxBytes_;
    int fd_;
    qint64 size_;
};

} // namespace tavmesh::platform
