#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace tavmesh::platform {

// Owning handles for OpenSSL objects. Certificates and keys are shared (OpenSSL counts their
// references itself, so a handle may be copied freely and used from any thread for reading).
using X509Ptr = std::shared_ptr<X509>;
using EvpPkey = std::shared_ptr<EVP_PKEY>;

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

class OpenSsl {
public:
    // Takes ownership of a raw pointer (null gives an empty handle).
    static X509Ptr adopt(X509* certificate);
    static EvpPkey adopt(EVP_PKEY* key);
    // A new reference to an object owned elsewhere.
    static X509Ptr share(X509* certificate);
    static EvpPkey share(EVP_PKEY* key);

    // Exactly one DER certificate: trailing bytes make it fail.
    static X509Ptr certificateFromDer(const QByteArray& der);
    static QByteArray toDer(const X509Ptr& certificate);
    // Private keys as unencrypted PKCS#8 DER.
    static EvpPkey privateKeyFromDer(const QByteArray& der);
    static QByteArray privateKeyToDer(const EvpPkey& key);
    static X509Ptr certificateFromPem(const QByteArray& pem);
    static EvpPkey privateKeyFromPem(const QByteArray& pem);

    // A read-only memory BIO over the bytes (which must outlive it) and a writable one.
    static BioPtr memoryBio(const QByteArray& bytes);
    static BioPtr memoryBio();
    static QByteArray contents(BIO* bio);

    // Whether the certificate's subjectAltName names the host (a DNS name, wildcards as the TLS
    // checks take them, or an IP address, with or without brackets); its subject's common name
    // does not count.
    static bool namesHost(X509* certificate, const QString& host);

    // Empties this thread's error queue and answers its lines joined, for diagnostics.
    static QString takeErrors();

    // Loads the legacy provider (RC2, 3DES, RC4 for old PKCS#12 files) beside the default one,
    // once per process. Answers whether both are available.
    static bool ensureLegacyProvider();
};

} // namespace tavmesh::platform
