/*
 * Carries out file operations below one root folder, with Qt, std::filesystem and POSIX calls. A
 * root-relative path first goes through resolve, which checks it as text and then on disk; a null
 * result ends the operation with its failure value. Private steps such as makeDirectory and
 * copyRecursively take the absolute path that resolve gave. Listings run as a chain: list collects
 * the sorted entries, then the time, kind and name filters each narrow them. The access mode
 * chosen at construction decides whether files and folders are made by the owner-only helper or by
 * plain calls. Errors go to the shared log under a function label.
 */
#include "core/FileRoot.h"

#include "platform/OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tavmesh {

namespace {

// Labels under which the shared steps log their errors. Where a method takes its label as a
// parameter instead, the caller decides which operation the log entry names.
constexpr auto kPrivateCopyItem = "-[FileManager(private) copyItemFrom:to:]";
constexpr auto kPrivateCopyRecursively = "-[FileManager(private) copyRecursivelyDirectory:to:]";
constexpr auto kPrivateRename = "-[FileManager(private) rename:to:]";
constexpr auto kPrivateRemove = "-[FileManager(private) removeItemAt:]";
constexpr auto kPrivateFileSize = "-[FileManager(private) getFileSize:]";
constexpr auto kPrivateDirectorySize = "-[FileManager(private) getDirectorySize:]";
constexpr auto kPrivateModifiedTimestamp = "-[FileManager(private) getModifiedTimestamp:]";
constexpr auto kPrivateFilesFromList = "-[FileManager(private) getFilesFromList:atPath:modifiedSince:]";

const QString kDirectoryNotFileMessage =
    QStringLiteral("Cannot create file because the provided path points to a directory");
// Logged by list for every kind of listing, files included, and also when the path is absent or
// leads outside the root.
const QString kNotDirectoryMessage =
    QStringLiteral("Could not get subdirectories because path is not a directory");

// encodeName gives the same bytes that the Qt and POSIX calls here use for a name, so all three
// reach the same item.
fs::path toFs(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

QString fromFs(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString describe(const std::error_code& ec) {
    return QString::fromStdString(ec.message());
}

QString describeErrno(int error) {
    return describe(std::error_code(error, std::generic_category()));
}

// Call it straight after the failed system call: later library calls may overwrite errno.
std::error_code errnoCode() {
    return std::error_code(errno, std::generic_category());
}

// lstat: the item itself, not what a link points to, as the attributes of an item are read.
bool statItem(const QString& absolutePath, struct stat* st, std::error_code* ec) {
    // ec is written only on failure. directorySize relies on this, since it passes in the same ec
    // that its iterator reports to.
    if (::lstat(QFile::encodeName(absolutePath).constData(), st) != 0) {
        *ec = errnoCode();
        return false;
    }
    return true;
}

// statItem that logs what went wrong: errorFormat takes the error's description as %1.
bool statItemLogged(const QString& absolutePath, struct stat* st, TavLogger& log, const QString& errorFormat,
                    const char* function) {
    std::error_code ec;
    if (!statItem(absolutePath, st, &ec)) {
        log.errorMessage(errorFormat.arg(describe(ec)), function);
        return false;
    }
    return true;
}

// The file system the root is on; false after logging why not.
bool statFileSystem(const QString& root, struct statvfs* vfs, TavLogger& log, const char* function) {
    if (::statvfs(QFile::encodeName(root).constData(), vfs) != 0) {
        log.errorMessage(QStringLiteral("Error getting file system attributes: %1").arg(describeErrno(errno)),
                         function);
        return false;
    }
    return true;
}

// Is there anything at the path, a dangling link included?
bool anythingAt(const QString& absolutePath) {
    // Any lstat failure gives false, so a folder that may not be searched also reads as nothing
    // there.
    struct stat st {};
    return ::lstat(QFile::encodeName(absolutePath).constData(), &st) == 0;
}

// Works on the text alone and ignores trailing slashes: "a/b//" gives "b". A path made only of
// slashes gives "/", which the trimming loop would otherwise reduce to an empty text.
QString lastComponent(const QString& path) {
    if (!path.isEmpty() && path.count(QLatin1Char('/')) == path.size()) {
        return QStringLiteral("/");
    }
    QString trimmed = path;
    while (trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    return trimmed.section(QLatin1Char('/'), -1);
}

// The parent as text: "a/b/c.txt" gives "a/b", "a/b/" gives "a", "/c.txt" gives "/". The size test
// in the loop keeps a lone "/" from being trimmed away.
QString withoutLastComponent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        // Empty but not null: parentPath returns a null text for a path that does not exist, and
        // the two must stay distinct.
        return QString(QLatin1String(""));
    }
    if (slash == 0) {
        return QStringLiteral("/");
    }
    return trimmed.left(slash);
}

// pwrite may take fewer bytes than asked, so the loop goes on where it stopped: with length 10 at
// offset 100, a first write of 4 leaves 6 bytes for offset 104. A length of 0 succeeds without a
// call.
bool writeAll(int fd, const char* data, qint64 length, qint64 offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (n < 0) {
            // A signal came before any byte was written; the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= n;
        offset += n;
    }
    return true;
}

} // namespace

// cleanRoot_ is the form that paths are compared with. cleanPath drops a trailing slash, so the
// prefix tests can add exactly one "/" of their own.
FileRoot::FileRoot(const QString& root, std::shared_ptr<TavLogger> log, Access access)
    : root_(root), cleanRoot_(QDir::cleanPath(root)), log_(std::move(log)), access_(access) {}

// Makes one level only: both branches need the parent to exist already.
bool FileRoot::makeDirectory(const QString& absolutePath) const {
    if (access_ == Access::OwnerOnly) {
        return platform::OwnerOnlyFile::makeFolder(absolutePath, nullptr,
                                                   platform::OwnerOnlyFile::Parents::MustExist);
    }
    // mkdir also fails when something already stands at the path. The process's umask narrows the
    // 0777.
    return ::mkdir(QFile::encodeName(absolutePath).constData(), 0777) == 0;
}

// With the root "/data/app", "/a/../b.txt" gives "/data/app/b.txt", while "../x" becomes "/data/x"
// and is refused. An empty text that is not null gives the root itself.
QString FileRoot::resolve(const QString& path) const {
    // The system calls end a path at the first NUL, so they would act on a shorter path than the
    // one checked here.
    if (path.isNull() || path.contains(QChar(u'\0'))) {
        return {};
    }
    QString relative = path;
    if (relative.startsWith(QLatin1Char('/'))) {
        relative.remove(0, 1);
    }
    const QString joined = QDir::cleanPath(cleanRoot_ + QLatin1Char('/') + relative);
    // The "/" after the root matters: without it "/data/app2", reached by "../app2", would pass as
    // lying inside "/data/app".
    if (joined != cleanRoot_ && !joined.startsWith(cleanRoot_ + QLatin1Char('/'))) {
        return {};
    }
    // The path is returned with its links unresolved, so that remove, rename and the lstat calls
    // act on a link and not on its target.
    return staysInsideOnDisk(joined) ? joined : QString();
}

// The text check above cannot see symbolic links: the deepest existing item on the way to the path
// must really lie inside the root.
bool FileRoot::staysInsideOnDisk(const QString& absolutePath) const {
    // The root may itself be reached through links, so both sides are compared in canonical form,
    // with all links followed.
    const QString canonicalRoot = QFileInfo(cleanRoot_).canonicalFilePath();
    if (canonicalRoot.isEmpty()) {
        // No root (it was deleted): nothing below it exists either.
        return !QFileInfo(cleanRoot_).isSymLink();
    }
    QString current = absolutePath;
    // A path about to be created does not exist yet, so the loop climbs until something does. For
    // "/data/app/x/y/new.txt" with only "x" present, the canonical path of "/data/app/x" decides.
    while (true) {
        const QFileInfo info(current);
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            return canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/'));
        }
        // exists() follows links and is false for a dangling one. Without this test the link would
        // count as a missing item and the climb would go on past it.
        if (info.isSymLink()) {
            return false; // a dangling link: where it leads cannot be checked
        }
        if (current == cleanRoot_) {
            return true;
        }
        // Drops the last component: "/data/app/x" becomes "/data/app". An empty text means the
        // climb has passed the topmost folder.
        current = current.section(QLatin1Char('/'), 0, -2);
        if (current.isEmpty()) {
            return false;
        }
    }
}

// In the plain mode an existing file is emptied, not refused, and a missing parent folder makes
// the call fail. Only the folder case is logged.
bool FileRoot::createFile(const QString& path, const char* function) const {
    const QString absolute = resolve(path);
    if (absolute.isNull()) {
        return false;
    }
    if (QFileInfo(absolute).isDir()) {
        log_->errorMessage(kDirectoryNotFileMessage, function);
        return false;
    }
    if (access_ == Access::OwnerOnly) {
        platform::OwnerOnlyFile file =
            platform::OwnerOnlyFile::open(absolute, platform::OwnerOnlyFile::Mode::Replace);
        return file.isOpen() && file.close();
    }
    QFile file(absolute);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // close() returns nothing, so a failure to flush or close shows only in error() afterwards.
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool FileRoot::createDirectory(const QString& path, const char* function) const {
    const QString absolute = resolve(path);
    if (absolute.isNull()) {
        return false;
    }
    // Only a failed creation is logged; a path that does not resolve fails silently above.
    if (!makeDirectory(absolute)) {
        log_->errorMessage(QStringLiteral("Error creating directory %1: %2").arg(path, describeErrno(errno)),
                           function);
        return false;
    }
    return true;
}

// False covers a missing item, an absent path and one outside the root alike; callers cannot tell
// them apart.
bool FileRoot::exists(const QString& path) const {
    const QString absolute = resolve(path);
    return !absolute.isNull() && QFileInfo::exists(absolute);
}

bool FileRoot::isDirectory(const QString& path) const {
    const QString absolute = resolve(path);
    return !absolute.isNull() && QFileInfo(absolute).isDir();
}

// Anything that exists and is not a folder counts as a file. Links are followed, so a link to a
// file counts too.
bool FileRoot::isFile(const QString& path) const {
    const QString absolute = resolve(path);
    if (absolute.isNull()) {
        return false;
    }
    const QFileInfo info(absolute);
    return info.exists() && !info.isDir();
}

// An empty file gives a value with no bytes; nothing is returned only on failure.
std::optional<QByteArray> FileRoot::read(const QString& path) const {
    const QString absolute = resolve(path);
    if (absolute.isNull() || QFileInfo(absolute).isDir()) {
        return std::nullopt;
    }
    QFile file(absolute);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got before an error, so without this check a part of the file
    // would pass for the whole.
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<QByteArray> FileRoot::read(const QString& path, qint64 offset, qint32 length) const {
    const QString absolute = resolve(path);
    if (absolute.isNull() || offset < 0 || length < 0 || QFileInfo(absolute).isDir()) {
        return std::nullopt;
    }
    QFile file(absolute);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Never allocate more than the file can give, whatever length was asked for.
    const qint64 available = std::max<qint64>(0, file.size() - offset);
    // For a file of 10 bytes, offset 8 and length 5 leave 2 bytes to read. Offset 12 gives -2,
    // raised to 0 by the max above.
    const qint64 wanted = std::min<qint64>(length, available);
    // Reading at or past the end gives an empty value, not a failure, so a caller reading block by
    // block can tell the end from an error.
    if (wanted == 0) {
        return QByteArray();
    }
    if (!file.seek(offset)) {
        return std::nullopt;
    }
    QByteArray bytes = file.read(wanted);
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return bytes;
}

// Replaces the whole content. Null data is refused, but empty data that is not null writes an
// empty file.
bool FileRoot::write(const QByteArray& data, const QString& path) const {
    const QString absolute = resolve(path);
    if (data.isNull() || absolute.isNull()) {
        return false;
    }
    if (access_ == Access::OwnerOnly) {
        return platform::OwnerOnlyFile::save(absolute, data);
    }
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure before
    // that leaves the old content untouched.
    QSaveFile file(absolute);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (file.write(data) != data.size()) {
        // After cancelWriting, commit discards the temporary file instead of putting it in place.
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

// A missing file is no failure here (nothing is written); a file that exists but cannot be written
// completely is, so that a block-wise transfer never finishes a corrupt file.
bool FileRoot::write(const QByteArray& data, const QString& path, qint64 offset, qint32 length) const {
    const QString absolute = resolve(path);
    // writeAll takes length bytes straight from the buffer, so a length above data.size() would
    // read past its end.
    if (data.isNull() || absolute.isNull() || offset < 0 || length < 0 || length > data.size()) {
        return false;
    }
    const QByteArray native = QFile::encodeName(absolute);
    // Neither O_CREAT nor O_TRUNC: the file must exist already, and bytes outside the written
    // range keep their values.
    const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT alone does not prove that the place is empty, as a dangling link gives it too;
        // anythingAt tells the two apart. Other errors, such as a denied permission, are failures.
        return errno == ENOENT && !anythingAt(absolute);
    }
    bool ok = writeAll(fd, data.constData(), length, offset);
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

// Expects absolute paths that resolve has already accepted. A failure part-way leaves the items
// copied so far in place.
bool FileRoot::copyRecursively(const QString& from, const QString& to, const char* function) const {
    std::error_code ec;
    // fs::copy would merge a folder into an existing one, so any existing target is refused first.
    if (anythingAt(to)) {
        ec = std::make_error_code(std::errc::file_exists);
    } else if (to.startsWith(from + QLatin1Char('/'))) {
        ec = std::make_error_code(std::errc::invalid_argument); // a folder into itself never ends
    } else {
        // Links are copied as links, not as the content they point to.
        fs::copy(toFs(from), toFs(to), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    if (ec) {
        log_->errorMessage(QStringLiteral("Error copying file: %1").arg(describe(ec)), function);
        return false;
    }
    return true;
}

// Serves files and folders alike, since the recursive option changes nothing for a single file.
bool FileRoot::copyItem(const QString& from, const QString& to) const {
    const QString source = resolve(from);
    const QString target = resolve(to);
    if (source.isNull() || target.isNull()) {
        return false;
    }
    return copyRecursively(source, target, kPrivateCopyItem);
}

// Without includeSubDirs only the files directly in the folder are copied, into a newly made
// target. The first file that fails ends the copy, and those copied before it stay.
bool FileRoot::copyDirectory(const QString& from, const QString& to, bool includeSubDirs,
                             const char* function) const {
    const QString source = resolve(from);
    const QString target = resolve(to);
    if (source.isNull() || target.isNull() || !QFileInfo(source).isDir()) {
        return false;
    }
    if (includeSubDirs) {
        return copyRecursively(source, target, kPrivateCopyRecursively);
    }
    if (!makeDirectory(target)) {
        return false;
    }
    std::error_code ec;
    fs::directory_iterator it(toFs(source), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const QString name = fromFs(it->path().filename());
        // The entry is tested by its root-relative path, so it passes through resolve again. A
        // link that leads out of the root is skipped here, whereas copy_file would follow it.
        if (!isFile(from + QLatin1Char('/') + name)) {
            continue;
        }
        std::error_code copyError;
        fs::copy_file(it->path(), toFs(target + QLatin1Char('/') + name), copyError);
        if (copyError) {
            log_->errorMessage(QStringLiteral("Error copying file %1: %2").arg(name, describe(copyError)),
                               function);
            return false;
        }
    }
    // An iterator error ends the loop just as the end of the folder does; only ec tells them
    // apart.
    if (ec) {
        log_->errorMessage(QStringLiteral("Error copying file %1: %2").arg(from, describe(ec)), function);
        return false;
    }
    return true;
}

bool FileRoot::rename(const QString& from, const QString& to) const {
    const QString source = resolve(from);
    const QString target = resolve(to);
    if (source.isNull() || target.isNull()) {
        return false;
    }
    std::error_code ec;
    // The system's rename silently replaces an existing file, so an occupied target is refused
    // first. Renaming an item to its own path fails for the same reason.
    if (anythingAt(target)) {
        ec = std::make_error_code(std::errc::file_exists);
    } else {
        fs::rename(toFs(source), toFs(target), ec);
    }
    if (ec) {
        log_->errorMessage(QStringLiteral("Error renaming file: %1").arg(describe(ec)), kPrivateRename);
        return false;
    }
    return true;
}

// A folder goes with everything in it; a link is removed without touching its target.
bool FileRoot::remove(const QString& path) const {
    const QString absolute = resolve(path);
    if (absolute.isNull()) {
        return false;
    }
    std::error_code ec;
    // remove_all reports no error for a missing item, so that case is turned into one here.
    if (!anythingAt(absolute)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        fs::remove_all(toFs(absolute), ec);
    }
    if (ec) {
        log_->errorMessage(QStringLiteral("Error deleting: %1").arg(describe(ec)), kPrivateRemove);
        return false;
    }
    return true;
}

// For a link this is the size of the link itself, as lstat does not follow it.
qint64 FileRoot::fileSize(const QString& path) const {
    const QString absolute = resolve(path);
    if (absolute.isNull()) {
        return -1;
    }
    struct stat st {};
    if (!statItemLogged(absolute, &st, *log_, QStringLiteral("Error getting attributes for file: %1"),
                        kPrivateFileSize)) {
        return -1;
    }
    return st.st_size;
}

// Adds up the entries at all depths, subfolders' own entries included but not the folder's own.
// Files of 100 and 50 bytes and a subfolder entry of 4096 give 4246. Links count with their own
// size and are not followed.
qint64 FileRoot::directorySize(const QString& path) const {
    const QString absolute = resolve(path);
    if (absolute.isNull() || !QFileInfo(absolute).isDir()) {
        return -1;
    }
    qint64 sum = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(toFs(absolute), ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (!statItem(fromFs(it->path()), &st, &ec)) {
            // Leaving at once keeps the error: the loop's increment would clear ec when it
            // succeeds, and a partial sum would be returned.
            break;
        }
        sum += st.st_size;
    }
    if (ec) {
        log_->errorMessage(QStringLiteral("Error getting attributes for file: %1").arg(describe(ec)),
                           kPrivateDirectorySize);
        return -1;
    }
    return sum;
}

qint32 FileRoot::modifiedTimestamp(const QString& path) const {
    const QString absolute = resolve(path);
    if (absolute.isNull()) {
        return -1;
    }
    struct stat st {};
    if (!statItemLogged(absolute, &st, *log_, QStringLiteral("Error getting attributes: %1"),
                        kPrivateModifiedTimestamp)) {
        return -1;
    }
    // Whole seconds toward zero, computed in 64 bits and saturated to the 32-bit result.
    qint64 seconds = st.st_mtim.tv_sec;
    // A time before 1970 is stored with its seconds rounded down and a positive fraction: -1.5 is
    // -2 and 500000000 ns. Adding 1 gives -1, the value cut toward zero.
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) {
        seconds += 1;
    }
    // A time of 3000000000 seconds comes out as 2147483647 instead of wrapping to a negative
    // number.
    return static_cast<qint32>(
        std::clamp<qint64>(seconds, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// Taken from the path as the caller wrote it; the disk is asked only whether the item exists.
QString FileRoot::name(const QString& path) const {
    return exists(path) ? lastComponent(path) : QString();
}

// A folder gives its own path back unchanged, while a file "a/b.txt" gives "a". The result is
// root-relative, like the argument.
QString FileRoot::parentPath(const QString& path) const {
    if (!exists(path)) {
        return {};
    }
    return isDirectory(path) ? path : withoutLastComponent(path);
}

// Unlike resolve, this gives a null text also when nothing exists at the path.
QString FileRoot::systemPath(const QString& path) const {
    return exists(path) ? resolve(path) : QString();
}

// Entries are relative to the listed folder, such as "sub/x.txt" when recursive. An error on the
// way discards what was collected, so a result is never partial.
std::optional<QStringList> FileRoot::list(const QString& path, bool recursively,
                                          const char* listFunction) const {
    const QString absolute = resolve(path);
    if (absolute.isNull() || !QFileInfo(absolute).isDir()) {
        log_->errorMessage(kNotDirectoryMessage, listFunction);
        return std::nullopt;
    }
    QStringList entries;
    std::error_code ec;
    const fs::path base = toFs(absolute);
    if (recursively) {
        // With the default options, links to folders are listed but not entered, and a subfolder
        // that may not be read makes the whole listing fail.
        fs::recursive_directory_iterator it(base, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            entries.append(fromFs(it->path().lexically_relative(base)));
        }
    } else {
        fs::directory_iterator it(base, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.append(fromFs(it->path().filename()));
        }
    }
    if (ec) {
        log_->debugMessage(QStringLiteral("Could not obtain the directory contents: %1").arg(describe(ec)),
                           listFunction);
        return std::nullopt;
    }
    // The directory's own order changes from one file system to the next; a sorted list stays put.
    entries.sort();
    return entries;
}

// Each entry goes through resolve again by way of isDirectory or isFile. A dangling link or one
// that leads out of the root is neither kind, so it drops out of both results although list
// returns it.
std::optional<QStringList> FileRoot::keepKind(const QString& path, const QStringList& entries,
                                              bool wantFolders) const {
    QStringList kept;
    for (const QString& entry : entries) {
        const QString itemPath = path + QLatin1Char('/') + entry;
        if (wantFolders ? isDirectory(itemPath) : isFile(itemPath)) {
            kept.append(entry);
        }
    }
    return kept;
}

// Needs the absolute folder, as it calls lstat directly. One entry that cannot be read, for
// example because it was deleted since the listing, gives no result at all.
std::optional<QStringList> FileRoot::keepModifiedSince(const QStringList& entries,
                                                       const QString& absoluteFolder, qint32 time) const {
    QStringList kept;
    for (const QString& entry : entries) {
        struct stat st {};
        std::error_code ec;
        if (!statItem(absoluteFolder + QLatin1Char('/') + entry, &st, &ec)) {
            log_->errorMessage(QStringLiteral("Error getting attributes for %1: %2").arg(entry, describe(ec)),
                               kPrivateFilesFromList);
            return std::nullopt;
        }
        // Fractions of a second count here and the limit is inclusive: for time 100, an item
        // changed at 100.0 or 100.5 is kept and one at 99.9 is not.
        const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        if (modified >= static_cast<double>(time)) {
            kept.append(entry);
        }
    }
    return kept;
}

std::optional<QStringList> FileRoot::files(const QString& path, bool recursively,
                                           const char* listFunction) const {
    const auto entries = list(path, recursively, listFunction);
    return entries ? keepKind(path, *entries, false) : std::nullopt;
}

std::optional<QStringList> FileRoot::directories(const QString& path, bool recursively,
                                                 const char* listFunction) const {
    const auto entries = list(path, recursively, listFunction);
    return entries ? keepKind(path, *entries, true) : std::nullopt;
}

std::optional<QStringList> FileRoot::files(const QString& path, const QString& filter, bool recursively,
                                           const char* listFunction, const char* function) const {
    // Checked before the listing, so a bad filter never touches the disk. It is logged under
    // function, while listing errors go under listFunction.
    if (!isValidFilter(filter)) {
        log_->errorMessage(QStringLiteral("Invalid filter"), function);
        return std::nullopt;
    }
    auto kept = files(path, recursively, listFunction);
    if (kept) {
        kept->removeIf([&](const QString& entry) { return !fileNameMatchesFilter(entry, filter); });
    }
    return kept;
}

std::optional<QStringList> FileRoot::listModifiedSince(const QString& path, qint32 time, bool recursively,
                                                       const char* listFunction) const {
    const auto entries = list(path, recursively, listFunction);
    // The folder is resolved once more because keepModifiedSince needs its absolute path, while
    // list takes the root-relative one.
    return entries ? keepModifiedSince(*entries, resolve(path), time) : std::nullopt;
}

std::optional<QStringList> FileRoot::filesModifiedSince(const QString& path, qint32 time, bool recursively,
                                                        const char* listFunction) const {
    // The time filter runs before the kind filter, so an lstat failure on a subfolder makes even a
    // listing of files fail.
    const auto entries = listModifiedSince(path, time, recursively, listFunction);
    return entries ? keepKind(path, *entries, false) : std::nullopt;
}

std::optional<QStringList> FileRoot::directoriesModifiedSince(const QString& path, qint32 time,
                                                              bool recursively,
                                                              const char* listFunction) const {
    const auto entries = listModifiedSince(path, time, recursively, listFunction);
    return entries ? keepKind(path, *entries, true) : std::nullopt;
}

std::optional<QStringList> FileRoot::filesModifiedSince(const QString& path, qint32 time,
                                                        const QString& filter, bool recursively,
                                                        const char* listFunction) const {
    // An invalid filter gives nothing here without a log entry, unlike in the filtered files
    // listing.
    if (!isValidFilter(filter)) {
        return std::nullopt;
    }
    auto kept = filesModifiedSince(path, time, recursively, listFunction);
    if (kept) {
        kept->removeIf([&](const QString& entry) { return !fileNameMatchesFilter(entry, filter); });
    }
    return kept;
}

qint64 FileRoot::availableSize(const char* function) const {
    struct statvfs vfs {};
    if (!statFileSystem(cleanRoot_, &vfs, *log_, function)) {
        return -1;
    }
    // f_bavail counts the blocks open to ordinary processes, in units of f_frsize. Both are
    // widened before the product so that it is computed in 64 bits. The figure is for the whole
    // file system, not for the root folder.
    return static_cast<qint64>(vfs.f_bavail) * static_cast<qint64>(vfs.f_frsize);
}

qint64 FileRoot::totalSize(const char* function) const {
    struct statvfs vfs {};
    if (!statFileSystem(cleanRoot_, &vfs, *log_, function)) {
        return -1;
    }
    return static_cast<qint64>(vfs.f_blocks) * static_cast<qint64>(vfs.f_frsize);
}

// Total minus available, so blocks reserved for privileged processes count as used: 100 total and
// 60 available give 40. The two figures come from separate calls, and a total below the available
// size is a failure.
qint64 FileRoot::usedSize(const char* availableFunction, const char* totalFunction) const {
    const qint64 total = totalSize(totalFunction);
    const qint64 available = availableSize(availableFunction);
    if (total < 0 || available < 0 || total < available) {
        return -1;
    }
    return total - available;
}

QString FileRoot::mimeType(const QString& path, const char* function) const {
    if (!exists(path)) {
        return {};
    }
    const QString absolute = resolve(path);
    QFile file(absolute);
    QString error;
    // A folder gets its error text directly; anything else is opened to see whether it can be
    // read. A null error text means that neither test failed.
    if (QFileInfo(absolute).isDir()) {
        error = describeErrno(EISDIR);
    } else if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
    }
    if (!error.isNull()) {
        log_->errorMessage(QStringLiteral("Error reading file %1: %2").arg(path, error), function);
        return {};
    }
    // Only the file name decides the type, not the content. A name that matches no known pattern
    // gives "application/octet-stream".
    return QMimeDatabase().mimeTypeForFile(absolute, QMimeDatabase::MatchExtension).name();
}

// Exactly one dot, with "*" on at least one side: "*.txt", "report.*" and "*.*" are valid, "a.txt"
// and "*" are not.
bool FileRoot::isValidFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('.'));
    return parts.size() == 2 && (parts[0] == QLatin1String("*") || parts[1] == QLatin1String("*"));
}

// Compares the first two dot-separated pieces of the name with the two sides of the filter, where
// "*" accepts anything. split returns at least one piece, so entry[0] exists even for an empty
// name.
bool FileRoot::fileNameMatchesFilter(const QString& fileName, const QString& filter) {
    const QStringList entry = fileName.split(QLatin1Char('.'));
    const QStringList parts = filter.split(QLatin1Char('.'));
    if (parts.size() != 2) {
        return false;
    }
    if (parts[0] != QLatin1String("*") && parts[0] != entry[0]) {
        return false;
    }
    // A name without a dot has no second piece, so "README" fails "*.txt" but passes "*.*" and
    // "README.*". The size test must come before entry[1] is read.
    if (parts[1] != QLatin1String("*") && (entry.size() < 2 || entry[1] != parts[1])) {
        return false;
    }
    return true;
}

} // namespace tavmesh
