#pragma once

#include "server/store/UserCertificateStore.h"

namespace tavmesh::server {

// Certificates from a folder holding one PEM file per user, named "<user name>.pem"
// ("alice@example.org.pem"). The file is read at every login, so registering or removing a user
// needs no restart. A name that could leave the folder never reaches the file system.
class PemFolderCertificateStore : public UserCertificateStore {
public:
    static constexpr qint64 kMaxCertificateFileSize = 64 * 1024;
    static constexpr const char* kSuffix = ".pem";

    explicit PemFolderCertificateStore(QString folder);
    platform::X509Ptr certificateFor(const QString& userName) const override;
    static bool isSafeFileName(const QString& userName);

private:
    const QString folder_;
};

} // namespace tavmesh::server
