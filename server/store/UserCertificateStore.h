#pragma once

#include "platform/security/OpenSsl.h"

#include <QString>

namespace tavmesh::server {

// The certificates registered for users, by which the certificate login checks a signature.
class UserCertificateStore {
public:
    virtual ~UserCertificateStore() = default;
    // The user's certificate, or an empty handle when none is registered.
    virtual platform::X509Ptr certificateFor(const QString& userName) const = 0;
    // Whether the user has one: asked at every request of a certificate login's session and for
    // every address naming a person, so a store may answer it from what it keeps.
    virtual bool hasCertificate(const QString& userName) const { return certificateFor(userName) != nullptr; }
};

} // namespace tavmesh::server
