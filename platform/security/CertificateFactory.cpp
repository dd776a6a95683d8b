/*
 * Builds X.509 v3 certificates and RSA keys with OpenSSL and writes them as PEM. Self-issued and
 * issued certificates both start from newCertificate, which fills in version, serial, validity,
 * key and subject. The caller then sets the issuer name, adds the extensions and signs last, since
 * the signature covers all the rest.
 */
#include "platform/security/CertificateFactory.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace tavmesh::platform {

namespace {

// At most eight bytes with the top bit clear, so the DER integer stays positive without a ninth
// byte.
constexpr int kSerialBits = 63;

// Works in whole seconds since the epoch, so the dates' time zones do not matter and milliseconds
// are dropped. ASN1_TIME_set picks the encoding by year: UTCTime up to 2049, GeneralizedTime from
// 2050.
bool setValidity(X509* cert, const QDateTime& notBefore, const QDateTime& notAfter) {
    return ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(notBefore.toSecsSinceEpoch())) &&
           ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(notAfter.toSecsSinceEpoch()));
}

// X509_get_serialNumber answers the certificate's own integer, so the conversion writes the serial
// in place.
bool setRandomSerial(X509* cert) {
    BIGNUM* bn = BN_new();
    bool ok = bn && BN_rand(bn, kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    return ok;
}

bool setCommonName(X509* cert, const QString& commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    const QByteArray cn = commonName.toUtf8();
    // The name belongs to the certificate and is changed in place; -1 appends the entry and 0
    // gives it an RDN of its own.
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cn.constData()),
                                      static_cast<int>(cn.size()), -1, 0) == 1;
}

// Turns a value in OpenSSL's configuration syntax into an extension. Values such as "hash" are
// worked out from the certificates in ctx, so those must be set first.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const QByteArray& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.constData());
    if (!ext) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    return ok;
}

// Fills in everything but the issuer side; caller signs.
X509Ptr newCertificate(const EvpPkey& subjectKey, const QString& commonName, const QDateTime& notBefore,
                       const QDateTime& notAfter) {
    X509Ptr cert = OpenSsl::adopt(X509_new());
    // Version numbers count from zero: 2 means v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get()) ||
        !setValidity(cert.get(), notBefore, notAfter) || X509_set_pubkey(cert.get(), subjectKey.get()) != 1 ||
        !setCommonName(cert.get(), commonName)) {
        return {};
    }
    return cert;
}

// Lets a CA sign certificates and revocation lists, and an end certificate serve either side of a
// TLS connection. Basic constraints and key usage are critical: a verifier that does not
// understand them must reject the certificate.
bool addCaExtensions(X509* cert, X509V3_CTX* ctx, bool isCa) {
    if (isCa) {
        return addExtension(cert, ctx, NID_basic_constraints, "critical,CA:TRUE") &&
               addExtension(cert, ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    }
    return addExtension(cert, ctx, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(cert, ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           addExtension(cert, ctx, NID_ext_key_usage, "serverAuth,clientAuth");
}

X509Ptr fail() {
    ERR_clear_error();
    return {};
}

// Issued and signed by its own key: a root (isCa) or an end certificate such as a user's login.
X509Ptr makeSelfIssued(const EvpPkey& key, const QString& commonName, QDateTime notBefore, QDateTime notAfter,
                       bool isCa) {
    if (!key || commonName.isEmpty()) {
        return {};
    }
    X509Ptr cert = newCertificate(key, commonName, notBefore, notAfter);
    // The subject doubles as the issuer, so this has to follow newCertificate, which set the
    // subject.
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
        return fail();
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The order matters: the authority key identifier is copied from the issuer's subject key
    // identifier, here the one just added to the same certificate, and "keyid:always" fails when
    // there is none.
    if (!addCaExtensions(cert.get(), &ctx, isCa) ||
        !addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
        (isCa && !addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return fail();
    }
    return cert;
}

} // namespace

EvpPkey CertificateFactory::generateRsaKey(int bits) {
    // Also keeps a negative count from becoming a huge unsigned one in the cast below.
    if (bits < 1024) {
        return {};
    }
    EvpPkey key = OpenSsl::adopt(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    ERR_clear_error();
    return key;
}

X509Ptr CertificateFactory::makeRootCertificate(const EvpPkey& key, const QString& commonName,
                                                QDateTime notBefore, QDateTime notAfter) {
    return makeSelfIssued(key, commonName, notBefore, notAfter, true);
}

X509Ptr CertificateFactory::makeSelfSignedCertificate(const EvpPkey& key, const QString& commonName,
                                                     QDateTime notBefore, QDateTime notAfter) {
    return makeSelfIssued(key, commonName, notBefore, notAfter, false);
}

X509Ptr CertificateFactory::issueCertificate(const X509Ptr& issuer, const EvpPkey& issuerKey,
                                             const EvpPkey& subjectKey, const QString& commonName,
                                             const QStringList& dnsNames, const QStringList& ipAddresses,
                                             QDateTime notBefore, QDateTime notAfter, bool isCa) {
    if (!issuer || !issuerKey || !subjectKey || commonName.isEmpty()) {
        return {};
    }
    X509Ptr cert = newCertificate(subjectKey, commonName, notBefore, notAfter);
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) != 1) {
        return fail();
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Here the issuer is a separate certificate. Its subject key identifier feeds the authority
    // key identifier, so an issuer without one makes the call fail.
    X509V3_set_ctx(&ctx, issuer.get(), cert.get(), nullptr, nullptr, 0);
    if (!addCaExtensions(cert.get(), &ctx, isCa) ||
        !addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) {
        return fail();
    }
    QStringList names;
    for (const QString& dns : dnsNames) {
        names << QStringLiteral("DNS:") + dns;
    }
    for (const QString& ip : ipAddresses) {
        names << QStringLiteral("IP:") + ip;
    }
    // For DNS names a.test and b.test the value is "DNS:a.test,DNS:b.test". With no names at all
    // the extension is left out.
    if (!names.isEmpty() && !addExtension(cert.get(), &ctx, NID_subject_alt_name, names.join(',').toUtf8())) {
        return fail();
    }
    // The caller must pass the key that belongs to issuer, or the signature will not verify
    // against that certificate.
    if (X509_sign(cert.get(), issuerKey.get(), EVP_sha256()) <= 0) {
        return fail();
    }
    return cert;
}

QByteArray CertificateFactory::toPem(const X509Ptr& certificate) {
    BioPtr bio = OpenSsl::memoryBio();
    if (!certificate || !bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    return OpenSsl::contents(bio.get());
}

QByteArray CertificateFactory::toPem(const EvpPkey& key) {
    BioPtr bio = OpenSsl::memoryBio();
    if (!key || !bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return OpenSsl::contents(bio.get());
}

} // namespace tavmesh::platform
