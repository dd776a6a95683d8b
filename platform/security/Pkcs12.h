#pragma once

#include "platform/security/Identity.h"

#include <QList>

namespace tavmesh::platform {

// What a PKCS#12 file holds: the identity (null when the file has no key with its certificate)
// and the other certificates.
struct Pkcs12Item {
    IdentityPtr identity;
    QList<X509Ptr> certificates;
};

// Reads PKCS#12 files, old ones too (RC2 and 3DES through OpenSSL's legacy provider).
class Pkcs12 {
public:
    // The largest file read.
    static constexpr qsizetype kMaxFileBytes = 1 << 20;

    // 0 with the items (none for an empty file), -25293 for a wrong password, -26275 for
    // bytes that are not a PKCS#12 file, -50 for a missing or too large input.
    static int import(const QByteArray& bytes, const QString& password, QList<Pkcs12Item>* items);
};

} // namespace tavmesh::platform
