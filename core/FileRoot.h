#pragma once

#include "core/TavLogger.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tavmesh {

// Every file operation of the store on one root folder. Paths are relative to the root; a path that
// leads out of it (lexically, or through a symbolic link) resolves to nothing and the operation fails
// without a log line of its own. Public operations of `FileManager` pass their own function texts.
class FileRoot {
public:
    // What the files and folders made in the root may be to others.
    enum class Access {
        // As the umask says: the user's own documents, which other programs open.
        Umask,
        // The owner's only (files 0600, folders 0700, a link in a file's place refused), whatever
        // the umask: the middleware's own files.
        OwnerOnly,
    };

    FileRoot(const QString& root, std::shared_ptr<TavLogger> log, Access access = Access::Umask);

    const QString& root() const { return root_; }

    // The absolute path of a root-relative path, or a null text when it is absent or outside.
    QString resolve(const QString& path) const;

    bool createFile(const QString& path, const char* function) const;
    bool createDirectory(const QString& path, const char* function) const;
    bool exists(const QString& path) const;
    bool isDirectory(const QString& path) const;
    // A path that names an existing item that is not a folder.
    bool isFile(const QString& path) const;

    std::optional<QByteArray> read(const QString& path) const;
    // Up to length bytes from offset (fewer at the end); nothing for a negative offset or length.
    std::optional<QByteArray> read(const QString& path, qint64 offset, qint32 length) const;
    bool write(const QByteArray& data, const QString& path) const;
    bool write(const QByteArray& data, const QString& path, qint64 offset, qint32 length) const;

    bool copyItem(const QString& from, const QString& to) const;
    bool copyDirectory(const QString& from, const QString& to, bool includeSubDirs,
                       const char* function) const;
    bool rename(const QString& from, const QString& to) const;
    bool remove(const QString& path) const;

    qint64 fileSize(const QString& path) const;
    qint64 directorySize(const QString& path) const;
    qint32 modifiedTimestamp(const QString& path) const;

    QString name(const QString& path) const;
    QString parentPath(const QString& path) const;
    QString systemPath(const QString& path) const;

    // `listFunction` is the text of the plain listing operation of the root, which reports its errors.
    std::optional<QStringList> list(const QString& path, bool recursively, const char* listFunction) const;
    std::optional<QStringList> files(const QString& path, bool recursively, const char* listFunction) const;
    std::optional<QStringList> directories(const QString& path, bool recursively,
                                           const char* listFunction) const;
    std::optional<QStringList> files(const QString& path, const QString& filter, bool recursively,
                                     const char* listFunction, const char* function) const;
    std::optional<QStringList> listModifiedSince(const QString& path, qint32 time, bool recursively,
                                                 const char* listFunction) const;
    std::optional<QStringList> filesModifiedSince(const QString& path, qint32 time, bool recursively,
                                                  const char* listFunction) const;
    std::optional<QStringList> directoriesModifiedSince(const QString& path, qint32 time, bool recursively,
                                                        const char* listFunction) const;
    std::optional<QStringList> filesModifiedSince(const QString& path, qint32 time, const QString& filter,
                                                  bool recursively, const char* listFunction) const;

    qint64 availableSize(const char* function) const;
    qint64 totalSize(const char* function) const;
    qint64 usedSize(const char* availableFunction, const char* totalFunction) const;

    QString mimeType(const QString& path, const char* function) const;

    // Two parts joined by one ".", at least one of them "*".
    static bool isValidFilter(const QString& filter);
    static bool fileNameMatchesFilter(const QString& fileName, const QString& filter);

private:
    bool staysInsideOnDisk(const QString& absolutePath) const;
    bool copyRecursively(const QString& from, const QString& to, const char* function) const;
    std::optional<QStringList> keepKind(const QString& path, const QStringList& entries,
                                        bool wantFolders) const;
    std::optional<QStringList> keepModifiedSince(const QStringList& entries, const QString& absoluteFolder,
                                                 qint32 time) const;

    // Makes one folder whose parent exists (owner-only in such a root); errno tells why not.
    bool makeDirectory(const QString& absolutePath) const;

    QString root_;
    QString cleanRoot_;
    std::shared_ptr<TavLogger> log_;
    Access access_;
};

} // namespace tavmesh
