/*
 * Checks a client's signature and enciphers text for the client, both with the RSA key of its
 * certificate. Both go through rsaContext(), which gives no context for a null key or one of
 * another kind, so the callers test the context before they ask for the key's size. No state is
 * kept between calls. Neither operation looks at the validity period; a caller that cares asks
 * isCurrentlyValid() as well.
 */
#include "server/login/CertificateLoginCrypto.h"

#include "core/Base64.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace tavmesh::server {

namespace {

// An RSA key context with PKCS#1 v1.5 padding, set up by init (encrypt or verify-recover).
platform::EvpPkeyCtxPtr rsaContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
    // An RSA key restricted to PSS has another base id and is refused too.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return {};
    }
    platform::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    // The padding can be set only after init has chosen the operation.
    if (!context || init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) {
        return {};
    }
    return context;
}

} // namespace

QString CertificateLoginCrypto::hashOfString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), digest);
    return Base64::encode(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

bool CertificateLoginCrypto::verifySignature(const platform::X509Ptr& certificate, const QString& text,
                                             const QString& signatureBase64) {
    if (!certificate || text.size() > kMaxSignatureTextLength ||
        signatureBase64.size() > kMaxSignatureTextLength) {
        return false;
    }
    const std::optional<QByteArray> signature = Base64::decode(signatureBase64);
    if (!signature || signature->isEmpty()) {
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    // Recovering gives back the content of the padded block as it was signed. Verifying with a
    // digest set would expect an algorithm header before a binary digest, while here the block
    // holds the 28 characters of the Base64 text.
    platform::EvpPkeyCtxPtr context = rsaContext(key, EVP_PKEY_verify_recover_init);
    if (!context || signature->size() != EVP_PKEY_get_size(key)) {
        return false;
    }
    QByteArray recovered(EVP_PKEY_get_size(key), '\0');
    size_t length = size_t(recovered.size());
    if (EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char*>(recovered.data()), &length,
                                reinterpret_cast<const unsigned char*>(signature->constData()),
                                size_t(signature->size())) != 1) {
        return false;
    }
    const QByteArray expected = hashOfString(text).toUtf8();
    // The lengths are compared first, since CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    return length == size_t(expected.size()) &&
           CRYPTO_memcmp(recovered.constData(), expected.constData(), length) == 0;
}

QString CertificateLoginCrypto::encrypt(const platform::X509Ptr& certificate, const QString& text) {
    if (!certificate) {
        return {};
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    platform::EvpPkeyCtxPtr context = rsaContext(key, EVP_PKEY_encrypt_init);
    const QByteArray plain = text.toUtf8();
    // The padding takes 11 bytes. A 2048-bit key has 256, so this test admits up to 244 bytes of
    // UTF-8.
    if (!context || plain.size() >= EVP_PKEY_get_size(key) - 11) {
        return {};
    }
    QByteArray cipher(EVP_PKEY_get_size(key), '\0');
    size_t length = size_t(cipher.size());
    if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                         reinterpret_cast<const unsigned char*>(plain.constData()),
                         size_t(plain.size())) != 1) {
        return {};
    }
    cipher.truncate(qsizetype(length));
    return Base64::encode(cipher);
}

bool CertificateLoginCrypto::isCurrentlyValid(const platform::X509Ptr& certificate) {
    // The comparison gives 0 for a time it cannot read, so the strict tests count such a
    // certificate as not valid.
    return certificate && X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0;
}

} // namespace tavmesh::server
