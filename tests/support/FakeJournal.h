// A stand-in for the systemd journal: a datagram socket bound in a folder of the test's own, whose
// entries are read back as the journal parses its native protocol.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tavmesh::test {

struct JournalEntry {
    int priority = -1;
    QByteArray identifier;
    QByteArray message;
};

// Bound at construction; take() reads what was sent without waiting.
class FakeJournal {
public:
    explicit FakeJournal(const QString& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeJournal() { ::close(fd_); }
    bool bound() const { return bound_; }
    // Every entry sent so far, parsed as the journal parses its native protocol.
    std::vector<JournalEntry> take() {
        std::vector<JournalEntry> entries;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                return entries;
            }
            entries.push_back(parse(QByteArray(buffer, qsizetype(n))));
        }
    }

private:
    static JournalEntry parse(const QByteArray& datagram) {
        JournalEntry entry;
        qsizetype at = 0;
        while (at < datagram.size()) {
            const qsizetype end = datagram.indexOf('\n', at);
            const QByteArray field = datagram.mid(at, end - at);
            if (field.contains('=')) {
                const QByteArray key = field.left(field.indexOf('='));
                const QByteArray value = field.mid(field.indexOf('=') + 1);
                if (key == "PRIORITY") {
                    entry.priority = value.toInt();
                } else if (key == "SYSLOG_IDENTIFIER") {
                    entry.identifier = value;
                }
                at = end + 1;
                continue;
            }
            // KEY\n, a 64-bit little-endian length, the value, \n.
            const quint64 length = qFromLittleEndian<quint64>(datagram.constData() + end + 1);
            const QByteArray value = datagram.mid(end + 1 + 8, qsizetype(length));
            if (field == "MESSAGE") {
                entry.message = value;
            }
            at = end + 1 + 8 + qsizetype(length) + 1;
        }
        return entry;
    }

    int fd_ = -1;
    bool bound_ = false;
};

} // namespace tavmesh::test
