#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

constexpr const char* kCannotLock = "cannot lock %1: %2";
constexpr const char* kCannotWriteHolder = "cannot write the holder into %1: %2";
// A process id as text, a line at most.
constexpr qint64 kMaxHolderBytes = 32;

} // namespace

InstanceLock InstanceLock::acquire(const QString& path) {
    InstanceLock lock(path);
    // Not emptied at the open: the holder's id must stay readable by whoever is refused.
    OwnerOnlyFile file = OwnerOnlyFile::open(path, OwnerOnlyFile::Mode::OpenOrCreate);
    if (!file.isOpen()) {
        lock.error_ = file.error();
        return lock;
    }
    int result = 0;
    do {
        result = ::flock(file.descriptor(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int number = errno;
        if (number == EWOULDBLOCK) {
            lock.state_ = State::InUse;
            lock.holder_ = QString::fromLatin1(file.read(kMaxHolderBytes)).trimmed().toLongLong();
            return lock;
        }
        lock.error_ = QString::fromLatin1(kCannotLock).arg(path, QString::fromLocal8Bit(std::strerror(number)));
        return lock;
    }
    // Held from here on, whether or not the id can be written: it only names the holder.
    lock.state_ = State::Held;
    if (::ftruncate(file.descriptor(), 0) != 0 || ::lseek(file.descriptor(), 0, SEEK_SET) != 0 ||
        !file.write(QByteArray::number(qint64(::getpid())) + '\n')) {
        lock.error_ = QString::fromLatin1(kCannotWriteHolder).arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    lock.file_.emplace(std::move(file));
    return lock;
}

} // namespace tavmesh::platform
