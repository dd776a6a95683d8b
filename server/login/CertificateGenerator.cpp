/*
 * Makes two RSA keys, a root and a server certificate issued by it, then writes both certificates
 * and the server's key as PEM. Everything is made in memory before the first file is opened, so a
 * failure to make a certificate leaves existing files as they were. The root's key signs here and
 * is not written, so another server certificate later needs a new root, which clients must then be
 * given.
 */
#include "server/login/CertificateGenerator.h"

#include "platform/OwnerOnlyFile.h"
#include "platform/security/CertificateFactory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::server {

namespace {

constexpr const char* kRootName = "Tavmesh reference server root";
constexpr const char* kServerName = "localhost";
constexpr int kRootYears = 10;
constexpr int kServerDays = 825;

// The certificates, which anyone may read; the key goes through OwnerOnlyFile.
bool writeFile(const QString& path, const QByteArray& contents, mode_t mode, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW fails the open when the path is a symbolic link, so the file it points to is not
    // truncated.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    // The umask narrows the mode given to open(), and an existing file keeps its old mode, so
    // fchmod() sets it. A write that takes fewer bytes than given counts as a failure.
    bool ok = fd >= 0 && ::fchmod(fd, mode) == 0 &&
              ::write(fd, contents.constData(), size_t(contents.size())) == contents.size();
    if (fd >= 0) {
        // The file is closed even after a failed step, and an error from close() fails it too.
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok && error) {
        *error = QStringLiteral("cannot write %1").arg(path);
    }
    return ok;
}

} // namespace

bool CertificateGenerator::generate(const QString& folder, QString* error, bool replaceRoot) {
    using platform::CertificateFactory;
    const QString rootPath = QDir(folder).filePath(QString::fromLatin1(kRootFileName));
    if (!replaceRoot && QFileInfo::exists(rootPath)) {
        if (error) {
            *error =
                QStringLiteral("%1 exists already: clients that trust it would stop trusting the server. Use "
                               "--force to replace it (and give clients the new one)")
                    .arg(rootPath);
        }
        return false;
    }
    if (!QDir().mkpath(folder)) {
        if (error) {
            *error = QStringLiteral("cannot create %1").arg(folder);
        }
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // An hour back, so a client whose clock runs a little slow does not find the certificates not
    // yet valid.
    const QDateTime start = now.addSecs(-3600);
    const platform::EvpPkey rootKey = CertificateFactory::generateRsaKey();
    const platform::EvpPkey serverKey = CertificateFactory::generateRsaKey();
    const platform::X509Ptr root =
        rootKey ? CertificateFactory::makeRootCertificate(rootKey, QString::fromLatin1(kRootName), start,
                                                          now.addYears(kRootYears))
                : platform::X509Ptr();
    const platform::X509Ptr server =
        root && serverKey
            ? CertificateFactory::issueCertificate(root, rootKey, serverKey, QString::fromLatin1(kServerName),
                                                   {QString::fromLatin1(kServerName)},
                                                   {QStringLiteral("127.0.0.1"), QStringLiteral("::1")},
                                                   start, now.addDays(kServerDays))
            : platform::X509Ptr();
    // A missing key or root leaves server null as well, so this one test covers each step above.
    if (!server) {
        if (error) {
            *error = QStringLiteral("cannot make the certificates");
        }
        return false;
    }
    const QDir dir(folder);
    const mode_t publicFile = 0644;
    // The root goes last: if the key or the server certificate cannot be written, a folder without
    // a root still has none, and the next run is not refused for it.
    return platform::OwnerOnlyFile::write(dir.filePath(QString::fromLatin1(kServerKeyFileName)),
                                          CertificateFactory::toPem(serverKey), error) &&
           writeFile(dir.filePath(QString::fromLatin1(kServerCertificateFileName)),
                     CertificateFactory::toPem(server), publicFile, error) &&
           writeFile(dir.filePath(QString::fromLatin1(kRootFileName)), CertificateFactory::toPem(root),
                     publicFile, error);
}

} // namespace tavmesh::server
