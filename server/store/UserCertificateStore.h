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
};

} // namespace tavmesh::server
