#pragma once

#include "core/FileRoot.h"
#include "core/LoggableObject.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tavmesh {

// The middleware's only way to stored files. Two roots: application data ("Tavmesh/AppData" under the
// application-support folder: the middleware's own files) and user content (the documents folder: the
// user's files). Every path is relative to the root of the operation called, one leading "/" ignored;
// a path that leads out of its root ("..", or a symbolic link to elsewhere) gives the failure result.
// Arguments: a null text or null bytes are absent. Results: nothing, false or -1 on failure.
// No lock is taken: callers keep operations on one file apart.
class FileManager : public LoggableObject {
public:
    // The process's one store; nothing when the roots cannot be made (the next call tries again).
    static std::shared_ptr<FileManager> instance();

    const QString& appDataPath() const { return appDataPath_; }
    const QString& userContentPath() const { return userContentPath_; }

    // The absolute path of a root-relative path, or a null text when it is absent or outside.
    QString createCompleteAppDataFilePathForPath(const QString& path) const { return appData_.resolve(path); }
    QString createCompleteUserContentFilePathForPath(const QString& path) const {
        return userContent_.resolve(path);
    }

    bool createFileAppData(const QString& path) const;
    bool createDirectoryAppData(const QString& path) const;
    bool existsAppData(const QString& path) const;
    bool isDirectoryAppData(const QString& path) const;
    std::optional<QByteArray> readAppDataFromFile(const QString& path) const;
    std::optional<QByteArray> readAppDataFromFile(const QString& path, qint32 offset, qint32 length) const;
    bool writeAppData(const QByteArray& data, const QString& path) const;
    bool writeAppData(const QByteArray& data, const QString& path, qint64 offset, qint32 length) const;
    bool copyFileAppDataFrom(const QString& from, const QString& to) const;
    bool copyDirectoryAppDataFrom(const QString& from, const QString& to, bool includeSubDirs) const;
    bool renameAppData(const QString& from, const QString& to) const;
    bool deleteAppData(const QString& path) const;
    qint64 getFileSizeAppData(const QString& path) const;
    qint64 getDirectorySizeAppData(const QString& path) const;
    qint32 getModifiedTimestampAppData(const QString& path) const;
    QString getNameAppData(const QString& path) const;
    QString getPathAppData(const QString& path) const;
    QString getSystemPathAppData(const QString& path) const;
    std::optional<QStringList> getSubFilesAndDirsAppData(const QString& path, bool recursively) const;
    std::optional<QStringList> getSubFilesAppData(const QString& path, bool recursively) const;
    std::optional<QStringList> getSubDirsAppData(const QString& path, bool recursively) const;
    std::optional<QStringList> getSubFilesAppData(const QString& path, const QString& filter,
                                                  bool recursively) const;
    std::optional<QStringList> getSubFilesAndDirsAppData(const QString& path, qint32 modifiedSince,
                                                         bool recursively) const;
    std::optional<QStringList> getSubFilesAppData(const QString& path, qint32 modifiedSince,
                                                  bool recursively) const;
    std::optional<QStringList> getSubDirsAppData(const QString& path, qint32 modifiedSince,
                                                 bool recursively) const;
    std::optional<QStringList> getSubFilesAppData(const QString& path, qint32 modifiedSince,
                                                  const QString& filter, bool recursively) const;
    qint64 getAvailableSizeAppData() const;
    qint64 getTotalSizeAppData() const;
    qint64 getUsedSizeAppData() const;

    bool createFileUserContent(const QString& path) const;
    bool createDirectoryUserContent(const QString& path) const;
    bool existsUserContent(const QString& path) const;
    bool isDirectoryUserContent(const QString& path) const;
    std::optional<QByteArray> readUserContentFromFile(const QString& path) const;
    std::optional<QByteArray> readUserContentFromFile(const QString& path, qint32 offset,
                                                      qint32 length) const;
    // The same with a 64-bit offset, for files of 2 GiB and more.
    std::optional<QByteArray> readUserContentFromFile(const QString& path, qint64 offset,
                                                      qint32 length) const;
    bool writeUserContent(const QByteArray& data, const QString& path) const;
    bool writeUserContent(const QByteArray& data, const QString& path, qint64 offset, qint32 length) const;
    bool copyFileUserContentFrom(const QString& from, const QString& to) const;
    bool copyDirectoryUserContentFrom(const QString& from, const QString& to, bool includeSubDirs) const;
    bool renameUserContent(const QString& from, const QString& to) const;
    bool deleteUserContent(const QString& path) const;
    qint64 getFileSizeUserContent(const QString& path) const;
    qint64 getDirectorySizeUserContent(const QString& path) const;
    qint32 getModifiedTimestampUserContent(const QString& path) const;
    QString getNameUserContent(const QString& path) const;
    QString getPathUserContent(const QString& path) const;
    QString getSystemPathUserContent(const QString& path) const;
    std::optional<QStringList> getSubFilesAndDirsUserContent(const QString& path, bool recursively) const;
    std::optional<QStringList> getSubFilesUserContent(const QString& path, bool recursively) const;
    std::optional<QStringList> getSubDirsUserContent(const QString& path, bool recursively) const;
    std::optional<QStringList> getSubFilesUserContent(const QString& path, const QString& filter,
                                                      bool recursively) const;
    std::optional<QStringList> getSubFilesAndDirsUserContent(const QString& path, qint32 modifiedSince,
                                                             bool recursively) const;
    std::optional<QStringList> getSubFilesUserContent(const QString& path, qint32 modifiedSince,
                                                      bool recursively) const;
    std::optional<QStringList> getSubDirsUserContent(const QString& path, qint32 modifiedSince,
                                                     bool recursively) const;
    std::optional<QStringList> getSubFilesUserContent(const QString& path, qint32 modifiedSince,
                                                      const QString& filter, bool recursively) const;
    qint64 getAvailableSizeUserContent() const;
    qint64 getTotalSizeUserContent() const;
    qint64 getUsedSizeUserContent() const;

    QString getMimeTypeUserContent(const QString& path) const;

    FileManager(const QString& appDataPath, const QString& userContentPath);

private:
    bool createSystemFolders();

    QString appDataPath_;
    QString userContentPath_;
    FileRoot appData_;
    FileRoot userContent_;
};

} // namespace tavmesh
