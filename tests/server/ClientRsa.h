#pragma once

#include "platform/security/OpenSsl.h"

#include <QString>

namespace tavmesh::test {

// What a client does with its key in a certificate login.
class ClientRsa {
public:
    // RSA PKCS#1 v1.5 over the bytes of the Base64 SHA-1 text, no digest info; Base64, or empty.
    static QString sign(const QString& text, const platform::EvpPkey& key);
    // The session id the server enciphered for the key, or empty.
    static QString decrypt(const QString& base64, const platform::EvpPkey& key);
};

} // namespace tavmesh::test
