#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace tavmesh::platform {

// The systemd journal, through its native datagram socket: one entry per line with its priority and
// the program's identifier. Sends never wait: an entry the journal cannot take at once is dropped.
// Not thread-safe: the sink calls it under its lock.
class JournalSocket {
public:
    static constexpr const char* kDefaultPath = "/run/systemd/journal/socket";
    // Longer messages are cut: one datagram must hold the entry.
    static constexpr qsizetype kMaxMessageChars = 16 * 1024;

    // Null when no journal listens at the path (a machine without systemd, a container).
    static std::unique_ptr<JournalSocket> connect(const QString& path, const QString& identifier);
    ~JournalSocket();
    JournalSocket(const JournalSocket&) = delete;
    JournalSocket& operator=(const JournalSocket&) = delete;

    // False when the journal did not take the entry.
    bool send(int level, const QString& message);
    // The syslog priority of a logger level: TRACE and DEBUG debug (7), INFO info (6), WARN warning
    // (4), ERROR err (3), FATAL crit (2).
    static int priorityOf(int level);
    // The datagram of one entry: PRIORITY, SYSLOG_IDENTIFIER and MESSAGE, the message in the
    // protocol's length-prefixed form so that no character of it can break the entry.
    static QByteArray entry(int level, const QByteArray& identifier, const QString& message);

private:
    JournalSocket(int fd, QByteArray identifier);

    int fd_;
    const QByteArray identifier_;
};

} // namespace tavmesh::platform
