#pragma once

#include "platform/security/OpenSsl.h"

#include <QString>

namespace tavmesh::server {

// The server's half of the certificate login's cryptography, matching what the client does:
// the client signs the Base64 SHA-1 text of its answer with RSA PKCS#1 v1.5 (block type 1, over
// the bytes themselves), and reads the session id enciphered with RSA PKCS#1 v1.5.
class CertificateLoginCrypto {
public:
    static constexpr qsizetype kMaxSignatureTextLength = 2048;

    // Base64 of the SHA-1 digest of the text's UTF-8 bytes.
    static QString hashOfString(const QString& text);
    // True when signatureBase64 is the signature of hashOfString(text) by the certificate's key.
    static bool verifySignature(const platform::X509Ptr& certificate, const QString& text,
                                const QString& signatureBase64);
    // The text enciphered with the certificate's public key, as Base64; a null text on failure.
    static QString encrypt(const platform::X509Ptr& certificate, const QString& text);
    // Whether the certificate is inside its validity period now.
    static bool isCurrentlyValid(const platform::X509Ptr& certificate);
};

} // namespace tavmesh::server
