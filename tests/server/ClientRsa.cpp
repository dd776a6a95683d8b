/*
 * Does the client's RSA work for certificate login tests: it signs the hash text of a string and
 * deciphers Base64 text back into a string. Both calls use PKCS#1 v1.5 padding, share no state and
 * give an empty string when the final OpenSSL operation fails.
 */
#include "tests/server/ClientRsa.h"

#include "server/login/CertificateLoginCrypto.h"

#include <QByteArray>
#include <openssl/rsa.h>

namespace tavmesh::test {

QString ClientRsa::sign(const QString& text, const platform::EvpPkey& key) {
    const QByteArray hash = server::CertificateLoginCrypto::hashOfString(text).toUtf8();
    platform::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_sign_init(context.get());
    EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING);
    QByteArray signature(EVP_PKEY_get_size(key.get()), '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written, hence the cut with
    // left() below.
    size_t length = size_t(signature.size());
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      reinterpret_cast<const unsigned char*>(hash.constData()), size_t(hash.size())) != 1) {
        return {};
    }
    return QString::fromLatin1(signature.left(qsizetype(length)).toBase64());
}

QString ClientRsa::decrypt(const QString& base64, const platform::EvpPkey& key) {
    const QByteArray cipher = QByteArray::fromBase64(base64.toLatin1());
    platform::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_decrypt_init(context.get());
    EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING);
    QByteArray plain(EVP_PKEY_get_size(key.get()), '\0');
    // With a 2048-bit key the buffer is 256 bytes; a 36-byte text sets length to 36, and the 220
    // bytes after it must not reach fromUtf8.
    size_t length = size_t(plain.size());
    if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         reinterpret_cast<const unsigned char*>(cipher.constData()),
                         size_t(cipher.size())) != 1) {
        return {};
    }
    return QString::fromUtf8(plain.left(qsizetype(length)));
}

} // namespace tavmesh::test
