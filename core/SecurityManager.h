#pragma once

#include "core/TavLogger.h"
#include "core/services/SecurityManagerBase.h"
#include "platform/security/Identity.h"
#include "platform/security/KeyStore.h"
#include "platform/security/TrustEvaluation.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

// The process-wide security service: the middleware's root certificate and server trust, the key
// store of symmetric keys, user certificates and key pairs, and the ciphers, signatures and hashes.
// Key store operations answer the platform's status codes (platform::SecurityStatus). Every
// operation may be called from any thread.
class SecurityManager : public SecurityManagerBase {
public:
    using X509Ptr = platform::X509Ptr;
    using EvpPkey = platform::EvpPkey;
    using IdentityPtr = platform::IdentityPtr;

    static constexpr const char* kRootCertificateLabel = "tavmeshCA";
    static constexpr const char* kRootResourceName = "BrenhavenCA";
    static constexpr const char* kRootResourceType = "pem";
    static constexpr int kSymmetricKeyBytes = 32;

    // The shared instance, made on the first call; making it installs the root certificate.
    static std::shared_ptr<SecurityManager> instance();
    // The facade's security manager (the one installed in its slot, else the shared instance);
    // nothing when the facade's is of another class.
    static std::shared_ptr<SecurityManager> fromFacade();

    // Over the given store (tests); installs the root certificate from the resources like instance().
    explicit SecurityManager(std::shared_ptr<platform::KeyStore> keyStore);

    const std::shared_ptr<TavLogger>& log() const { return log_; }

    // Root certificate and trust.
    X509Ptr loadCertificateFromPEMData(const QByteArray& pem) const;
    // The DER bytes between the first CERTIFICATE begin and end lines; null when they are missing.
    QByteArray extractCertificateBlobFromData(const QByteArray& pem) const;
    int addTavmeshRootCertificate(const X509Ptr& certificate);
    X509Ptr getTavmeshRootCertificate() const;
    int deleteTavmeshRootCertificate();
    std::unique_ptr<platform::TrustEvaluation>
    prepareTrustRefToEvaluateCertificate(const X509Ptr& certificate) const;
    // A trust result type (4 for a path to the stored root), -50 for no certificate, 0 when no
    // evaluation ran.
    int verifyCertificate(const X509Ptr& certificate) const;

    // Symmetric keys, certificates and key pairs in the key store.
    int storeSymKey(const QByteArray& key, const QString& keyId);
    std::optional<QByteArray> getSymKeyWithID(const QString& keyId) const;
    int deleteSymKeyWithID(const QString& keyId);
    X509Ptr loadCertificateFromPKCS12Data(const QByteArray& bytes, const QString& password) const;
    IdentityPtr loadKeyPairFromPKCS12Data(const QByteArray& bytes, const QString& password) const;
    int addCertificate(const X509Ptr& certificate, const QString& user);
    X509Ptr getCertificateFromUser(const QString& user) const;
    int deleteCertificateFromUser(const QString& user);
    int deleteAllCertificates();
    int addKeyPair(const IdentityPtr& identity, const QString& user);
    EvpPkey getPrivateKeyFromUser(const QString& user) const;
    int deletePrivateKeyFromUser(const QString& user);
    int deleteKeyPairFromUser(const QString& user);

    // Hashes, symmetric and RSA ciphers, signatures.
    QString hashOfString(const QString& text) const;
    QString hashOfBytes(const QByteArray& bytes) const;
    QString dataToHexString(const QByteArray& bytes) const;
    std::optional<QByteArray> generateSymmetricKey() const;
    std::optional<QByteArray> generateSymmetricKeyFromPassword(const QString& password) const;
    std::optional<QByteArray> encryptData(const QByteArray& data, const QByteArray& symmetricKey) const;
    std::optional<QByteArray> decryptData(const QByteArray& data, const QByteArray& symmetricKey) const;
    QString encryptString(const QString& text, const QByteArray& symmetricKey) const;
    QString decryptString(const QString& base64, const QByteArray& symmetricKey) const;
    std::optional<QByteArray> encryptData(const QByteArray& data, const X509Ptr& certificate) const;
    QString encryptString(const QString& text, const X509Ptr& certificate) const;
    std::optional<QByteArray> decryptData(const QByteArray& data, const EvpPkey& privateKey) const;
    QString decryptString(const QString& base64, const EvpPkey& privateKey) const;
    // The raw PKCS#1 v1.5 signature (block type 1, no digest) of the text's UTF-8 bytes, as Base64.
    QString signString(const QString& text, const EvpPkey& privateKey) const;
    bool verifySignatureOnString(const QString& signature, const X509Ptr& certificate,
                                 const QString& text) const;

    // Internal helpers, not used by the rest of the system.
    std::optional<QByteArray> paddingPKCS7OfData(const QByteArray& data, int blockSize) const;
    QByteArray unpadPKCS7OfData(const QByteArray& data, int blockSize) const;

private:
    enum class Direction { Encipher, Decipher };
    std::optional<QByteArray> aes(Direction direction, const QByteArray& data, const QByteArray& key,
                                  const char* function) const;
    // The public key of a certificate that chains to the stored root; null after logging why not.
    EvpPkey trustedPublicKey(const X509Ptr& certificate, const char* function) const;
    // The outcome of a key store replace: kDuplicateItem when the old items could not go, else the
    // addition's status; each failure logged with its own text.
    int replaceOutcome(const platform::KeyStore::ReplaceStatus& status, const QString& removalError,
                       const char* removalFunction, const QString& additionError,
                       const char* additionFunction) const;
    // The first certificate the query finds; null after logging notFound (debug) or failure (error).
    X509Ptr copyCertificate(const platform::KeyStoreQuery& query, const QString& notFound,
                            const QString& failure, const char* function) const;

    std::shared_ptr<TavLogger> log_;
    std::shared_ptr<platform::KeyStore> keyStore_;
};

} // namespace tavmesh
