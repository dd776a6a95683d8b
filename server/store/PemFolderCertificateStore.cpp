/*
 * Looks up a user's certificate by turning the user name into a file name, and returns an empty
 * pointer when the name, folder or file is unusable.
 */
#include "server/store/PemFolderCertificateStore.h"

#include <QDir>
#include <QFile>

namespace tavmesh::server {

PemFolderCertificateStore::PemFolderCertificateStore(QString folder) : folder_(std::move(folder)) {}

bool PemFolderCertificateStore::isSafeFileName(const QString& userName) {
    // Refusing a leading dot covers "..", and refusing separators keeps the name a single path
    // component.
    if (userName.isEmpty() || userName.startsWith(QLatin1Char('.')) || userName.size() > 200) {
        return false;
    }
    for (const QChar c : userName) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

platform::X509Ptr PemFolderCertificateStore::certificateFor(const QString& userName) const {
    // QDir takes an empty path as the working directory.
    if (folder_.isEmpty() || !isSafeFileName(userName)) {
        return {};
    }
    QFile file(QDir(folder_).filePath(userName + QLatin1String(kSuffix)));
    // Checked before readAll: 65536 bytes pass, 65537 do not.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxCertificateFileSize) {
        return {};
    }
    return platform::OpenSsl::certificateFromPem(file.readAll());
}

} // namespace tavmesh::server
