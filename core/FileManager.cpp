/*
 * Gives the program file operations on two folder trees, the application data and the user's
 * content. instance() builds the shared manager and hands it out once createSystemFolders has made
 * both folders. After that, calls go to one of two FileRoot members, appData_ or userContent_, as
 * the ending of the method name tells. These forwarding methods add no checks or locks of their
 * own and return the root's answer as it is. Many pass along a method name as text, in the form
 * that createSystemFolders gives to the log.
 */
#include "core/FileManager.h"

#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tavmesh {

namespace {

constexpr auto kClassName = "FileManager";
// Shared by both failure branches of createSystemFolders, so that their log entries carry the same
// method name.
constexpr auto kCreateSystemFolders = "-[FileManager(private) createSystemFolders]";

// Makes the folder with any missing parents; false with a description when it cannot.
bool makeFolder(const QString& path, QString* error) {
    // With an error_code the filesystem call reports a failure here instead of throwing.
    std::error_code ec;
    // encodeName turns the path into the bytes Qt itself uses for file names, so this call and the
    // QFileInfo check below mean the same folder.
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
    // The return value is not used: it is also false when the folder was there already, which
    // counts as success here. Only ec tells a failure.
    std::filesystem::create_directories(native, ec);
    // Covers a path that exists but is not a folder, in case the call above reported no error for
    // it. QFileInfo follows symbolic links, so a link to a folder is accepted.
    if (!ec && !QFileInfo(path).isDir()) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        *error = QString::fromStdString(ec.message());
        return false;
    }
    return true;
}

} // namespace

// Returns null when the folders cannot be made. Nothing is stored in that case, so the next call
// builds a new manager and tries again; after a success, later calls return the same object. The
// lock is held while the folders are made, so threads that call at the same time wait for one
// outcome and never set up two managers side by side.
std::shared_ptr<FileManager> FileManager::instance() {
    static std::mutex mutex;
    static std::shared_ptr<FileManager> shared;
    std::lock_guard lock(mutex);
    if (!shared) {
        // The user content path gets a closing slash here, while the application data path is
        // passed on just as Paths gives it.
        auto made = std::make_shared<FileManager>(platform::Paths::appDataRoot(),
                                                  platform::Paths::documentsDir() + QLatin1Char('/'));
        // Stored only after both folders exist, so a manager whose setup failed is never shared.
        if (made->createSystemFolders()) {
            shared = std::move(made);
        }
    }
    return shared;
}

// The base class is built before the members, which is why log() can already be handed to both
// roots. Only the application data root is given OwnerOnly access. The constructor does not call
// createSystemFolders; instance() does that as a second step, because a constructor could not
// return the failure.
FileManager::FileManager(const QString& appDataPath, const QString& userContentPath)
    : LoggableObject(QLatin1String(kClassName)), appDataPath_(appDataPath), userContentPath_(userContentPath),
      appData_(appDataPath, log(), FileRoot::Access::OwnerOnly), userContent_(userContentPath, log()) {}

// Makes the user content folder first and stops at the first failure, after logging it. When the
// second folder fails, the first one stays on disk; a later attempt accepts it as existing.
bool FileManager::createSystemFolders() {
    QString error;
    if (!makeFolder(userContentPath_, &error)) {
        log()->errorMessage(QStringLiteral("Error creating User Content folder: %1").arg(error),
                            kCreateSystemFolders);
        return false;
    }
    // The middleware's own files are its user's only, and so are the folders made for them.
    if (!platform::OwnerOnlyFile::makeFolder(appDataPath_)) {
        // The reason is taken from errno, so no other call may come between the failed makeFolder
        // and this line: it could overwrite the value. The generic category turns POSIX error
        // numbers into text.
        error = QString::fromStdString(std::error_code(errno, std::generic_category()).message());
        log()->errorMessage(QStringLiteral("Error creating Application Data folder: %1").arg(error),
                            kCreateSystemFolders);
        return false;
    }
    return true;
}

// From here on come the application data methods, which all use appData_. Their counterparts for
// user content follow in the same order further down, so a change to one usually has to be made to
// the other as well.
bool FileManager::createFileAppData(const QString& path) const {
    return appData_.createFile(path, "-[FileManager createFileAppData:]");
}

bool FileManager::createDirectoryAppData(const QString& path) const {
    return appData_.createDirectory(path, "-[FileManager createDirectoryAppData:]");
}

bool FileManager::existsAppData(const QString& path) const {
    return appData_.exists(path);
}

bool FileManager::isDirectoryAppData(const QString& path) const {
    return appData_.isDirectory(path);
}

// The optional keeps "no result" apart from an empty byte array, so callers should test it before
// they look at the size.
std::optional<QByteArray> FileManager::readAppDataFromFile(const QString& path) const {
    return appData_.read(path);
}

// The offset is widened to 64 bits for the root, but as a qint32 it can reach no further than
// 2147483647.
std::optional<QByteArray> FileManager::readAppDataFromFile(const QString& path, qint32 offset,
                                                           qint32 length) const {
    return appData_.read(path, qint64(offset), length);
}

bool FileManager::writeAppData(const QByteArray& data, const QString& path) const {
    return appData_.write(data, path);
}

// Takes a 64-bit offset, unlike the ranged read above. The length stays at 32 bits, so larger data
// has to be written in several blocks.
bool FileManager::writeAppData(const QByteArray& data, const QString& path, qint64 offset,
                               qint32 length) const {
    return appData_.write(data, path, offset, length);
}

// Both paths are given to the same root; copying from application data to user content takes a
// read from one and a write to the other.
bool FileManager::copyFileAppDataFrom(const QString& from, const QString& to) const {
    return appData_.copyItem(from, to);
}

bool FileManager::copyDirectoryAppDataFrom(const QString& from, const QString& to,
                                           bool includeSubDirs) const {
    return appData_.copyDirectory(from, to, includeSubDirs,
                                  "-[FileManager copyDirectoryAppDataFrom:to:includeSubDirs:]");
}

bool FileManager::renameAppData(const QString& from, const QString& to) const {
    return appData_.rename(from, to);
}

// The path is handed on whatever it names: nothing here asks whether it is a file or a folder.
bool FileManager::deleteAppData(const QString& path) const {
    return appData_.remove(path);
}

qint64 FileManager::getFileSizeAppData(const QString& path) const {
    return appData_.fileSize(path);
}

qint64 FileManager::getDirectorySizeAppData(const QString& path) const {
    return appData_.directorySize(path);
}

// Has the same type as the modifiedSince argument of the listings below, so a result can be passed
// there without conversion.
qint32 FileManager::getModifiedTimestampAppData(const QString& path) const {
    return appData_.modifiedTimestamp(path);
}

QString FileManager::getNameAppData(const QString& path) const {
    return appData_.name(path);
}

QString FileManager::getPathAppData(const QString& path) const {
    return appData_.parentPath(path);
}

QString FileManager::getSystemPathAppData(const QString& path) const {
    return appData_.systemPath(path);
}

std::optional<QStringList> FileManager::getSubFilesAndDirsAppData(const QString& path,
                                                                  bool recursively) const {
    return appData_.list(path, recursively, "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

// Passes the name of the combined listing, not its own, as do most listings below. Look for that
// name when tracing a message back to its caller.
std::optional<QStringList> FileManager::getSubFilesAppData(const QString& path, bool recursively) const {
    return appData_.files(path, recursively, "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

std::optional<QStringList> FileManager::getSubDirsAppData(const QString& path, bool recursively) const {
    return appData_.directories(path, recursively, "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

// Hands over two names, that of the combined listing and that of this filtered one, so the root
// can tell the two steps apart.
std::optional<QStringList> FileManager::getSubFilesAppData(const QString& path, const QString& filter,
                                                           bool recursively) const {
    return appData_.files(path, filter, recursively, "-[FileManager getSubFilesAndDirsAppData:recursively:]",
                          "-[FileManager getSubFilesAppData:withFilter:recursively:]");
}

// The overloads differ only in their middle arguments: a QString is a name filter, a qint32 is a
// modification time.
std::optional<QStringList> FileManager::getSubFilesAndDirsAppData(const QString& path, qint32 modifiedSince,
                                                                  bool recursively) const {
    return appData_.listModifiedSince(path, modifiedSince, recursively,
                                      "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

std::optional<QStringList> FileManager::getSubFilesAppData(const QString& path, qint32 modifiedSince,
                                                           bool recursively) const {
    return appData_.filesModifiedSince(path, modifiedSince, recursively,
                                       "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

std::optional<QStringList> FileManager::getSubDirsAppData(const QString& path, qint32 modifiedSince,
                                                          bool recursively) const {
    return appData_.directoriesModifiedSince(path, modifiedSince, recursively,
                                             "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

// Combines both conditions, with the time before the filter. Only the name of the combined listing
// is passed here, unlike in the overload that filters by name alone.
std::optional<QStringList> FileManager::getSubFilesAppData(const QString& path, qint32 modifiedSince,
                                                           const QString& filter, bool recursively) const {
    return appData_.filesModifiedSince(path, modifiedSince, filter, recursively,
                                       "-[FileManager getSubFilesAndDirsAppData:recursively:]");
}

qint64 FileManager::getAvailableSizeAppData() const {
    return appData_.availableSize("-[FileManager getAvailableSizeAppData]");
}

qint64 FileManager::getTotalSizeAppData() const {
    return appData_.totalSize("-[FileManager getTotalSizeAppData]");
}

// Passes the names of the available and the total size queries instead of one of its own.
qint64 FileManager::getUsedSizeAppData() const {
    return appData_.usedSize("-[FileManager getAvailableSizeAppData]", "-[FileManager getTotalSizeAppData]");
}

// The user content methods start here; they use userContent_, which was built without the
// OwnerOnly argument.
bool FileManager::createFileUserContent(const QString& path) const {
    return userContent_.createFile(path, "-[FileManager createFileUserContent:]");
}

bool FileManager::createDirectoryUserContent(const QString& path) const {
    return userContent_.createDirectory(path, "-[FileManager createDirectoryUserContent:]");
}

bool FileManager::existsUserContent(const QString& path) const {
    return userContent_.exists(path);
}

bool FileManager::isDirectoryUserContent(const QString& path) const {
    return userContent_.isDirectory(path);
}

std::optional<QByteArray> FileManager::readUserContentFromFile(const QString& path) const {
    return userContent_.read(path);
}

std::optional<QByteArray> FileManager::readUserContentFromFile(const QString& path, qint32 offset,
                                                               qint32 length) const {
    return userContent_.read(path, qint64(offset), length);
}

// Exists beside the qint32 overload for positions beyond 2147483647: an offset of 3000000000
// squeezed into 32 bits would turn into -1294967296. The type of the argument picks the overload,
// so a plain int goes to the one above and a qint64 comes here. A long matches neither exactly and
// needs a cast. Both end in the same 64-bit read of the root.
std::optional<QByteArray> FileManager::readUserContentFromFile(const QString& path, qint64 offset,
                                                               qint32 length) const {
    return userContent_.read(path, offset, length);
}

bool FileManager::writeUserContent(const QByteArray& data, const QString& path) const {
    return userContent_.write(data, path);
}

bool FileManager::writeUserContent(const QByteArray& data, const QString& path, qint64 offset,
                                   qint32 length) const {
    return userContent_.write(data, path, offset, length);
}

bool FileManager::copyFileUserContentFrom(const QString& from, const QString& to) const {
    return userContent_.copyItem(from, to);
}

// includeSubDirs is passed on unchanged; the root decides what happens to nested folders.
bool FileManager::copyDirectoryUserContentFrom(const QString& from, const QString& to,
                                               bool includeSubDirs) const {
    return userContent_.copyDirectory(from, to, includeSubDirs,
                                      "-[FileManager copyDirectoryUserContentFrom:to:includeSubDirs:]");
}

bool FileManager::renameUserContent(const QString& from, const QString& to) const {
    return userContent_.rename(from, to);
}

bool FileManager::deleteUserContent(const QString& path) const {
    return userContent_.remove(path);
}

qint64 FileManager::getFileSizeUserContent(const QString& path) const {
    return userContent_.fileSize(path);
}

qint64 FileManager::getDirectorySizeUserContent(const QString& path) const {
    return userContent_.directorySize(path);
}

qint32 FileManager::getModifiedTimestampUserContent(const QString& path) const {
    return userContent_.modifiedTimestamp(path);
}

QString FileManager::getNameUserContent(const QString& path) const {
    return userContent_.name(path);
}

QString FileManager::getPathUserContent(const QString& path) const {
    return userContent_.parentPath(path);
}

QString FileManager::getSystemPathUserContent(const QString& path) const {
    return userContent_.systemPath(path);
}

std::optional<QStringList> FileManager::getSubFilesAndDirsUserContent(const QString& path,
                                                                      bool recursively) const {
    return userContent_.list(path, recursively, "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

std::optional<QStringList> FileManager::getSubFilesUserContent(const QString& path, bool recursively) const {
    return userContent_.files(path, recursively, "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

std::optional<QStringList> FileManager::getSubDirsUserContent(const QString& path, bool recursively) const {
    return userContent_.directories(path, recursively,
                                    "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

std::optional<QStringList> FileManager::getSubFilesUserContent(const QString& path, const QString& filter,
                                                               bool recursively) const {
    return userContent_.files(path, filter, recursively,
                              "-[FileManager getSubFilesAndDirsUserContent:recursively:]",
                              "-[FileManager getSubFilesUserContent:withFilter:recursively:]");
}

std::optional<QStringList> FileManager::getSubFilesAndDirsUserContent(const QString& path,
                                                                      qint32 modifiedSince,
                                                                      bool recursively) const {
    return userContent_.listModifiedSince(path, modifiedSince, recursively,
                                          "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

std::optional<QStringList> FileManager::getSubFilesUserContent(const QString& path, qint32 modifiedSince,
                                                               bool recursively) const {
    return userContent_.filesModifiedSince(path, modifiedSince, recursively,
                                           "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

std::optional<QStringList> FileManager::getSubDirsUserContent(const QString& path, qint32 modifiedSince,
                                                              bool recursively) const {
    return userContent_.directoriesModifiedSince(path, modifiedSince, recursively,
                                                 "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

// Keep the argument order in step with the application data version: time, filter, then recursion.
std::optional<QStringList> FileManager::getSubFilesUserContent(const QString& path, qint32 modifiedSince,
                                                               const QString& filter,
                                                               bool recursively) const {
    return userContent_.filesModifiedSince(path, modifiedSince, filter, recursively,
                                           "-[FileManager getSubFilesAndDirsUserContent:recursively:]");
}

qint64 FileManager::getAvailableSizeUserContent() const {
    return userContent_.availableSize("-[FileManager getAvailableSizeUserContent]");
}

qint64 FileManager::getTotalSizeUserContent() const {
    return userContent_.totalSize("-[FileManager getTotalSizeUserContent]");
}

// As for application data, the two names belong to the available and total size queries of this
// same root.
qint64 FileManager::getUsedSizeUserContent() const {
    return userContent_.usedSize("-[FileManager getAvailableSizeUserContent]",
                                 "-[FileManager getTotalSizeUserContent]");
}

// Has no application data counterpart above; the other addition on the user content side is the
// read with a 64-bit offset.
QString FileManager::getMimeTypeUserContent(const QString& path) const {
    return userContent_.mimeType(path, "-[FileManager getMimeTypeUserContent:]");
}

} // namespace tavmesh
