/*
 * Opens, writes and replaces files that must stay private to the current user, and makes private
 * folders for them. An open goes through one path: create exclusively or open what is there, check
 * the open descriptor for owner, type and mode, and only then empty it if asked. A failed step
 * goes through fail(), which stores the text and errno and closes the descriptor, so isOpen()
 * turning false is how a caller learns of it. The static write and save build on that: write
 * empties the file in place, while save fills a neighbour and renames it over the target.
 */
#include "platform/OwnerOnlyFile.h"

#include "platform/log/LogSink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tavmesh::platform {

namespace {

// Mode 0600. It is passed when a file is made and compared again in checkOpened.
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
// Never through a link; and a pipe in the file's place must not block the open before it is seen.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

constexpr const char* kCannotOpen = "cannot open %1: %2";
constexpr const char* kNotRegular = "%1 is not a regular file: refused";
constexpr const char* kOtherOwner = "%1 belongs to another user: refused";
constexpr const char* kCannotRestrict = "cannot make %1 owner-only: %2";
constexpr const char* kCannotEmpty = "cannot empty %1: %2";
constexpr const char* kCannotWrite = "cannot write %1: %2";
constexpr const char* kTightened =
    "%1 could be read or written by others (mode %2): made owner-only; what it holds may have been read";
constexpr const char* kCannotMakeFolder = "cannot make the folder %1: %2";
constexpr const char* kCannotReplace = "cannot put %1 in place of %2: %3";
constexpr const char* kSecretExposed =
    "%1 %2 can hold %3: it must be readable by its owner only (chmod 600 %2)";
// Mode 0700: a folder needs the execute bit as well, or its owner could not enter it.
constexpr mode_t kOwnerOnlyFolder = S_IRWXU;
// Tries at a name of its own for the file written before it takes its place.
constexpr int kSaveAttempts = 16;

QString reason(int number) {
    return QString::fromLocal8Bit(std::strerror(number));
}

} // namespace

// The returned object is open only if every step passed; otherwise it carries the error. The
// descriptor is checked before Replace empties anything, so a file that is refused keeps its
// content.
OwnerOnlyFile OwnerOnlyFile::open(const QString& path, Mode mode) {
    OwnerOnlyFile file(path);
    const QByteArray native = QFile::encodeName(path);
    const int access = mode == Mode::ReadExisting ? O_RDONLY : O_RDWR;
    if (mode != Mode::ReadExisting) {
        // O_EXCL makes it only when nothing is there, a dangling link included.
        file.fd_ = ::open(native.constData(), access | O_CREAT | O_EXCL | kOpenFlags, kOwnerOnly);
        // Remembered even if a later step fails, because save uses it to decide whether the file
        // is its own to remove.
        if (file.fd_ >= 0) {
            file.created_ = true;
        } else if (errno != EEXIST || mode == Mode::CreateNew) {
            file.fail(QString::fromLatin1(kCannotOpen).arg(path, reason(errno)), errno);
            return file;
        }
    }
    if (!file.created_ && !file.openExisting(access)) {
        return file;
    }
    // A file just made is checked too: a umask of 0277 would leave it at 0400, and the check sets
    // it back to 0600.
    if (!file.checkOpened()) {
        return file;
    }
    if (mode == Mode::Replace && !file.created_ && ::ftruncate(file.fd_, 0) != 0) {
        file.fail(QString::fromLatin1(kCannotEmpty).arg(path, reason(errno)), errno);
    }
    return file;
}

bool OwnerOnlyFile::openExisting(int access) {
    const QByteArray native = QFile::encodeName(path_);
    fd_ = ::open(native.constData(), access | kOpenFlags);
    if (fd_ < 0) {
        // Kept at once, since the lstat below may overwrite errno.
        const int number = errno;
        if (number == ELOOP) {
            return fail(QString::fromLatin1(kLinkRefused).arg(path_), number);
        }
        // Another user's, whatever it is and whether or not it opens, is theirs all the same.
        struct stat info {};
        if (::lstat(native.constData(), &info) == 0 && info.st_uid != ::geteuid()) {
            return fail(QString::fromLatin1(kOtherOwner).arg(path_), EPERM);
        }
        // A folder ends here only when opened for writing. Opened read only it succeeds, and
        // checkOpened refuses it by its type.
        if (number == EISDIR) {
            return fail(QString::fromLatin1(kNotRegular).arg(path_), number);
        }
        return fail(QString::fromLatin1(kCannotOpen).arg(path_, reason(number)), number);
    }
    return true;
}

// Looks at the descriptor and not at the path, so what is judged is the very file that will be
// read or written, even if the name has since come to mean another one.
bool OwnerOnlyFile::checkOpened() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        return fail(QString::fromLatin1(kCannotOpen).arg(path_, reason(errno)), errno);
    }
    // Whose it is first: anything of another user's is theirs, whatever it is.
    if (info.st_uid != ::geteuid()) {
        return fail(QString::fromLatin1(kOtherOwner).arg(path_), EPERM);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(QString::fromLatin1(kNotRegular).arg(path_), EINVAL);
    }
    // Taken here because open() truncates afterwards for Replace.
    sizeAtOpen_ = qint64(info.st_size);
    // Any difference from 0600 is corrected, but only access for group or others is logged. 0644
    // becomes 0600 and is logged as 0644; 0400 becomes 0600 silently, as nobody else could use it.
    if ((info.st_mode & 07777) != kOwnerOnly) {
        if (::fchmod(fd_, kOwnerOnly) != 0) {
            return fail(QString::fromLatin1(kCannotRestrict).arg(path_, reason(errno)), errno);
        }
        if (info.st_mode & (S_IRWXG | S_IRWXO)) {
            LogSink::write(QString::fromLatin1(kTightened)
                               .arg(path_)
                               .arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0')));
        }
    }
    // A regular file: reads and writes may block again as they always do.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(QString::fromLatin1(kCannotOpen).arg(path_, reason(errno)), errno);
    }
    return true;
}

bool OwnerOnlyFile::write(const QString& path, const QByteArray& contents, QString* error) {
    OwnerOnlyFile file = open(path, Mode::Replace);
    // The order matters: the data must reach the disk before the close, and the close itself may
    // still report a failed write. The first step to fail ends the chain and leaves its reason in
    // the file object.
    const bool ok = file.isOpen() && file.write(contents) && file.sync() && file.close();
    if (!ok && error) {
        *error = file.error();
    }
    return ok;
}

// Needs the right to create files in the target's folder, not just to write the target. The result
// has mode 0600 whatever mode the old file had, since it is a new file.
bool OwnerOnlyFile::save(const QString& path, const QByteArray& contents, QString* error) {
    const auto failed = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // A rename would replace the link itself and leave its target untouched, so a link is turned
    // away before anything is written.
    if (::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return failed(QString::fromLatin1(kLinkRefused).arg(path));
    }
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        // The name is the target's own plus 16 hex digits and .new, in the same folder, because a
        // rename cannot cross file systems.
        const QString temporary =
            QStringLiteral("%1.%2.new")
                .arg(path)
                .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        OwnerOnlyFile file = open(temporary, Mode::CreateNew);
        // The random name is taken: that file belongs to someone else, so it is left alone and
        // another name is tried.
        if (!file.created() && file.errorNumber() == EEXIST) {
            continue;
        }
        const QByteArray nativeTemporary = QFile::encodeName(temporary);
        // Synced before the rename, or a crash could leave the target's name on a file whose
        // content never reached the disk.
        const bool written = file.isOpen() && file.write(contents) && file.sync() && file.close();
        const bool replaced = written && ::rename(nativeTemporary.constData(), native.constData()) == 0;
        if (!replaced) {
            // Read straight after the rename, and used only when the rename was what failed;
            // earlier failures have their text in the file object.
            const int number = errno;
            const QString why = written
                                    ? QString::fromLatin1(kCannotReplace).arg(temporary, path, reason(number))
                                    : file.error();
            if (file.created()) {
                ::unlink(nativeTemporary.constData());
            }
            return failed(why);
        }
        return true;
    }
    return failed(QString::fromLatin1(kCannotOpen).arg(path, reason(EEXIST)));
}

// Works in two passes: climb from the wanted folder to the deepest one that exists, then make the
// missing ones downwards. With only /a there, /a/b/c gives the list /a/b, /a/b/c. If the folder
// exists the list is empty and nothing is touched.
bool OwnerOnlyFile::makeFolder(const QString& path, QString* error, Parents parents) {
    const auto failed = [error](const QString& folder, int number) {
        if (error) {
            *error = QString::fromLatin1(kCannotMakeFolder).arg(folder, reason(number));
        }
        // Set last, because building the message may change errno and callers may read it.
        errno = number;
        return false;
    };
    // The folders missing from the top down, below the deepest one there.
    QStringList missing;
    // Made absolute and cleaned so that each absolutePath() below climbs one real level; a
    // trailing slash would otherwise cost a step.
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (parents == Parents::MustExist) {
        missing << folder;
    } else {
        struct stat info {};
        // lstat counts a dangling link as present, so the climb stops at it and the isDir() check
        // below, which follows links, refuses it.
        while (::lstat(QFile::encodeName(folder).constData(), &info) != 0) {
            if (errno != ENOENT) {
                return failed(folder, errno);
            }
            missing.prepend(folder);
            folder = QFileInfo(folder).absolutePath();
        }
        if (!QFileInfo(folder).isDir()) {
            return failed(folder, ENOTDIR);
        }
    }
    for (const QString& made : std::as_const(missing)) {
        const QByteArray native = QFile::encodeName(made);
        if (::mkdir(native.constData(), kOwnerOnlyFolder) != 0) {
            // Made by another at the same moment: theirs to set.
            if (errno == EEXIST && parents == Parents::Make && QFileInfo(made).isDir()) {
                continue;
            }
            return failed(made, errno);
        }
        // The umask may have taken bits of the owner's own; the folder just made is set on its
        // descriptor, never through a link put in its place since.
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool set = fd >= 0 && ::fchmod(fd, kOwnerOnlyFolder) == 0;
        // Saved before the close, which may set errno anew.
        const int number = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!set) {
            return failed(made, number);
        }
    }
    return true;
}

QString OwnerOnlyFile::exposedSecret(const QString& path, const QString& what, const QString& secret) {
    struct stat info {};
    // Follows links, since the mode that counts is that of the file read in the end. Only read and
    // write bits matter: 0640 is reported, 0711 is not.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 ||
        (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) {
        return {};
    }
    return QString::fromLatin1(kSecretExposed).arg(what, path, secret);
}

QString OwnerOnlyFile::inRealFolder(const QString& path) {
    const QFileInfo info(path);
    // Only the folder is resolved. With /data a link to /mnt/disk, /data/x.db becomes
    // /mnt/disk/x.db, and if x.db is itself a link it stays visible as one to the opener. An empty
    // result means that the folder does not exist.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? info.absoluteFilePath() : QDir(folder).filePath(info.fileName());
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
OwnerOnlyFile::OwnerOnlyFile(OwnerOnlyFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), created_(other.created_),
      sizeAtOpen_(other.sizeAtOpen_), error_(std::move(other.error_)), errno_(other.errno_) {}

OwnerOnlyFile& OwnerOnlyFile::operator=(OwnerOnlyFile&& other) noexcept {
    // Without this test, moving an object onto itself would close its own file.
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        created_ = other.created_;
        sizeAtOpen_ = other.sizeAtOpen_;
        error_ = std::move(other.error_);
        errno_ = other.errno_;
    }
    return *this;
}

OwnerOnlyFile::~OwnerOnlyFile() {
    // The result is dropped here, so a writer that must know whether its data was accepted calls
    // close() itself first.
    close();
}

bool OwnerOnlyFile::write(const QByteArray& bytes) {
    qint64 done = 0;
    // One call may take only part of the bytes, so the loop goes on from where it stopped. Empty
    // input writes nothing and succeeds if the file is open.
    while (isOpen() && done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero result for a non-empty request sets no errno and would repeat for ever, so it is
        // reported as EIO.
        if (n <= 0) {
            return fail(QString::fromLatin1(kCannotWrite).arg(path_, reason(n < 0 ? errno : EIO)),
                        n < 0 ? errno : EIO);
        }
        done += n;
    }
    return isOpen();
}

QByteArray OwnerOnlyFile::read(qint64 maxBytes) {
    if (!isOpen() || maxBytes < 0) {
        return {};
    }
    // The whole of maxBytes is allocated before reading, so the limit should be near what is
    // expected.
    QByteArray bytes(maxBytes, Qt::Uninitialized);
    qint64 done = 0;
    while (done < maxBytes) {
        const ssize_t n = ::read(fd_, bytes.data() + done, size_t(maxBytes - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(QString::fromLatin1(kCannotOpen).arg(path_, reason(errno)), errno);
            return {};
        }
        // End of the file: a 5-byte file read with a limit of 32 gives 5 bytes, which is no
        // failure.
        if (n == 0) {
            break;
        }
        done += n;
    }
    bytes.truncate(done);
    // Empty, not null: the file was read and holds nothing.
    return done == 0 ? QByteArray("") : bytes;
}

bool OwnerOnlyFile::sync() {
    if (isOpen() && ::fsync(fd_) != 0) {
        return fail(QString::fromLatin1(kCannotWrite).arg(path_, reason(errno)), errno);
    }
    return isOpen();
}

bool OwnerOnlyFile::close() {
    // A file already closed, by hand or by fail(), answers false, so a second close does not count
    // as a success.
    if (!isOpen()) {
        return false;
    }
    // The descriptor is given up before the result is known: Linux frees the number even when
    // close fails, and closing it again could hit a file opened since.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        error_ = QString::fromLatin1(kCannotWrite).arg(path_, reason(errno));
        errno_ = errno;
        return false;
    }
    return true;
}

// Returns false so that callers can fail and return in one statement. The path and created_ are
// kept, which lets save clean up after a failed write.
bool OwnerOnlyFile::fail(const QString& text, int number) {
    error_ = text;
    errno_ = number;
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    return false;
}

} // namespace tavmesh::platform
