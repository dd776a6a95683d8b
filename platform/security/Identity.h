#pragma once

#include "platform/security/OpenSsl.h"

namespace tavmesh::platform {

// A private key with its certificate.
struct Identity {
    X509Ptr certificate;
    EvpPkey privateKey;
};
using IdentityPtr = std::shared_ptr<Identity>;

} // namespace tavmesh::platform
