#include "platform/log/LogFile.h"

#include "platform/OwnerOnlyFile.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

// Owner-only, never through a link; a descriptor of its own, appending, so that a second program
// on the same profile interleaves whole lines.
int openForAppending(const QString& path, QString* error) {
    const OwnerOnlyFile file = OwnerOnlyFile::open(path, OwnerOnlyFile::Mode::OpenOrCreate);
    const int fd = file.isOpen() ? ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        if (error) {
            *error = file.isOpen() ? QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)))
                                   : file.error();
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// The next file after a rotation, under the sink's lock: made new here (what stands in its place
// is not this program's file), so nothing is logged from within the log.
int createForAppending(const QString& path) {
    return ::open(QFile::encodeName(path).constData(),
                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

std::unique_ptr<LogFile> LogFile::open(const QString& path, qint64 maxBytes, QString* error) {
    const int fd = openForAppending(path, error);
    struct stat status {};
    if (fd < 0) {
        return nullptr;
    }
    if (::fstat(fd, &status) != 0) {
        if (error) {
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        }
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LogFile>(new LogFile(path, maxBytes, fd, qint64(status.st_size)));
}

LogFile::LogFile(QString path, qint64 maxBytes, int fd, qint64 size)
    : path_(std::move(path)), maxBytes_(maxBytes), fd_(fd), size_(size) {}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool LogFile::rotate() {
    const QByteArray current = QFile::encodeName(path_);
    const QByteArray rotated = QFile::encodeName(path_ + QLatin1String(kRotatedSuffix));
    if (::rename(current.constData(), rotated.constData()) != 0) {
        return false;
    }
    const int fd = createForAppending(path_);
    if (fd < 0) {
        return false;
    }
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    return true;
}

bool LogFile::append(const QByteArray& line) {
    const QByteArray bytes = line + '\n';
    // A line longer than the limit still goes whole, into a file of its own.
    if (size_ > 0 && size_ + bytes.size() > maxBytes_ && !rotate()) {
        return false;
    }
    const ssize_t written = ::write(fd_, bytes.constData(), size_t(bytes.size()));
    if (written > 0) {
        size_ += written;
    }
    return written == bytes.size();
}

} // namespace tavmesh::platform
