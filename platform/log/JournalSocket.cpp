/*
 * Turns a log line into one journal datagram and hands it to the kernel without waiting. `connect`
 * returns an object only once its descriptor is connected, so `send` can use it unchecked,
 * building the bytes with `entry`, which asks `priorityOf` for the priority. The object owns the
 * descriptor until its destructor closes it.
 */
#include "platform/log/JournalSocket.h"

#include "platform/log/LogSink.h"

#include <QFile>
#include <QtEndian>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

constexpr int kPriorityCritical = 2;
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityInfo = 6;
constexpr int kPriorityDebug = 7;

} // namespace

std::unique_ptr<JournalSocket> JournalSocket::connect(const QString& path, const QString& identifier) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be strictly shorter than the field, so that the zeroed `address` still ends it
    // with a null byte: a field of 108 bytes takes at most 107.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path) {
        return nullptr;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<JournalSocket>(new JournalSocket(fd, identifier.toUtf8()));
}

JournalSocket::JournalSocket(int fd, QByteArray identifier) : fd_(fd), identifier_(std::move(identifier)) {}

JournalSocket::~JournalSocket() {
    ::close(fd_);
}

int JournalSocket::priorityOf(int level) {
    if (level < LogSink::kLevelInfo) {
        return kPriorityDebug;
    }
    if (level == LogSink::kLevelInfo) {
        return kPriorityInfo;
    }
    if (level == LogSink::kLevelWarn) {
        return kPriorityWarning;
    }
    return level == LogSink::kLevelError ? kPriorityError : kPriorityCritical;
}

QByteArray JournalSocket::entry(int level, const QByteArray& identifier, const QString& message) {
    // Cut before the conversion, so the limit counts UTF-16 units: 16384 of them can become up to
    // 49152 bytes.
    const QByteArray text = message.left(kMaxMessageChars).toUtf8();
    QByteArray bytes = "PRIORITY=" + QByteArray::number(priorityOf(level)) + '\n';
    if (!identifier.isEmpty()) {
        QByteArray oneLine = identifier;
        // A line break ends a field in this form, so one inside the identifier would start another
        // field.
        bytes += "SYSLOG_IDENTIFIER=" + oneLine.replace('\n', ' ') + '\n';
    }
    bytes += "MESSAGE\n";
    // The length covers the text alone, not the closing line break: "hi" gives a 2, seven zero
    // bytes, then "hi" and the break.
    const quint64 length = qToLittleEndian(quint64(text.size()));
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes += text + '\n';
    return bytes;
}

bool JournalSocket::send(int level, const QString& message) {
    const QByteArray bytes = entry(level, identifier_, message);
    return ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL) == bytes.size();
}

} // namespace tavmesh::platform
