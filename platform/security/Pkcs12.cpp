/*
 * Reads a PKCS#12 file into at most one item. Arguments, structure and password are checked in
 * that order before PKCS12_parse decrypts the contents, so a wrong password on a file with a MAC
 * is told apart from a damaged file.
 */
#include "platform/security/Pkcs12.h"

#include "platform/security/SecurityStatus.h"

#include <openssl/err.h>

namespace tavmesh::platform {

int Pkcs12::import(const QByteArray& bytes, const QString& password, QList<Pkcs12Item>* items) {
    items->clear();
    // A null password is a missing argument; an empty one is a valid password.
    if (bytes.isEmpty() || bytes.size() > kMaxFileBytes || password.isNull()) {
        return SecurityStatus::kParam;
    }
    OpenSsl::ensureLegacyProvider();
    BioPtr bio = OpenSsl::memoryBio(bytes);
    Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    if (!p12) {
        ERR_clear_error();
        return SecurityStatus::kDecode;
    }
    const QByteArray pass = password.toUtf8();
    // Older tools write an empty password as none at all; accept either form.
    const char* usedPass = pass.constData();
    // Without a MAC the password cannot be tested here, and a failure to decrypt comes out of the
    // parse as kDecode.
    if (PKCS12_mac_present(p12.get())) {
        if (PKCS12_verify_mac(p12.get(), usedPass, static_cast<int>(pass.size())) != 1) {
            if (!pass.isEmpty() || PKCS12_verify_mac(p12.get(), nullptr, 0) != 1) {
                ERR_clear_error();
                return SecurityStatus::kAuthFailed;
            }
            // The parse must use the form that passed the check.
            usedPass = nullptr;
        }
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(p12.get(), usedPass, &key, &cert, &others) != 1) {
        ERR_clear_error();
        return SecurityStatus::kDecode;
    }
    Pkcs12Item item;
    EvpPkey privateKey = OpenSsl::adopt(key);
    X509Ptr certificate = OpenSsl::adopt(cert);
    // A key without its certificate is dropped; if the file holds nothing else, items stays empty
    // and the status is success.
    if (privateKey && certificate) {
        item.identity = std::make_shared<Identity>(Identity{certificate, privateKey});
    } else if (certificate) {
        item.certificates << certificate;
    }
    // A null stack counts -1, which skips the loop. Each handle takes its own reference, and the
    // stack's are released below.
    for (int i = 0; i < sk_X509_num(others); ++i) {
        item.certificates << OpenSsl::share(sk_X509_value(others, i));
    }
    sk_X509_pop_free(others, X509_free);
    if (item.identity || !item.certificates.isEmpty()) {
        items->append(item);
    }
    return SecurityStatus::kSuccess;
}

} // namespace tavmesh::platform
