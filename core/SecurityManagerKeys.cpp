// Key store operations of SecurityManager: symmetric keys, user certificates, key pairs, PKCS#12.
#include "core/SecurityManager.h"
#include "platform/security/Pkcs12.h"
#include "platform/security/SecurityStatus.h"

namespace tavmesh {

using platform::KeyStoreItem;
using platform::KeyStoreItemClass;
using platform::KeyStoreKeyClass;
using platform::KeyStoreQuery;
using platform::OpenSsl;
using platform::Pkcs12;
using platform::Pkcs12Item;
namespace Status = platform::SecurityStatus;

namespace {

// The fields run item class, key class, user, id, and a nullopt leaves that field open.
// storeSymKey writes the id into the item as the same UTF-8 bytes, so a change of encoding here
// must be made there too, or stored keys are no longer found.
KeyStoreQuery symKeyQuery(const QString& keyId) {
    return {KeyStoreItemClass::Key, KeyStoreKeyClass::Symmetric, std::nullopt, keyId.toUtf8()};
}

// Certificates are told apart by user alone.
KeyStoreQuery certificateQuery(const QString& user) {
    return {KeyStoreItemClass::Certificate, std::nullopt, user, std::nullopt};
}

// A private key is filed under the same user as its certificate. The item class and key class keep
// the two queries apart, and the shared user is what makes them a pair.
KeyStoreQuery privateKeyQuery(const QString& user) {
    return {KeyStoreItemClass::Key, KeyStoreKeyClass::Private, user, std::nullopt};
}

// addCertificate and addKeyPair both build their certificate entry here, so it is stored as DER in
// the same layout whichever way it came in.
KeyStoreItem certificateItem(const platform::X509Ptr& certificate, const QString& user) {
    return {KeyStoreItemClass::Certificate, KeyStoreKeyClass::None, user, {}, OpenSsl::toDer(certificate)};
}

// Judges the removal half of a replace. Finding nothing to remove is the normal case for a first
// store under an id, so kItemNotFound counts as fine and any other status except kSuccess is a
// failure.
bool failed(int removal) {
    return removal != Status::kSuccess && removal != Status::kItemNotFound;
}

} // namespace

// Stores a key under an id, taking the place of one already there. Only null arguments are
// refused; an empty but non-null key or id passes this check.
int SecurityManager::storeSymKey(const QByteArray& key, const QString& keyId) {
    if (key.isNull() || keyId.isNull()) {
        return Status::kParam;
    }
    const KeyStoreItem item{KeyStoreItemClass::Key, KeyStoreKeyClass::Symmetric, {}, keyId.toUtf8(), key};
    // The query and the new item must carry the same id, otherwise the old key would stay beside
    // the new one.
    const auto status = keyStore_->replace({symKeyQuery(keyId)}, {item});
    // The removal is judged before the addition. Its failure is reported as kDuplicateItem
    // whatever the store answered, and the log line names the delete method because the delete
    // half went wrong.
    if (failed(status.removal)) {
        log_->errorMessage(QStringLiteral("Error deleting symmetric key from keychain"),
                           "-[SecurityManager deleteSymKeyWithID:]");
        return Status::kDuplicateItem;
    }
    if (status.addition != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error adding key to the keychain: %1").arg(status.addition),
                           "-[SecurityManager storeSymKey:withID:]");
    }
    return status.addition;
}

// A null id, an absent key and a store error all come back as nullopt. Only the log separates the
// last two: a debug line for an absent key, an error line for a failed read.
std::optional<QByteArray> SecurityManager::getSymKeyWithID(const QString& keyId) const {
    constexpr auto function = "-[SecurityManager getSymKeyWithID:]";
    if (keyId.isNull()) {
        return std::nullopt;
    }
    KeyStoreItem item;
    const int status = keyStore_->copyFirst(symKeyQuery(keyId), &item);
    if (status == Status::kItemNotFound) {
        log_->debugMessage(QStringLiteral("Key not found"), function);
        return std::nullopt;
    }
    if (status != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error retrieving key from the key chain"), function);
        return std::nullopt;
    }
    return item.value;
}

// Deleting a key that does not exist is logged as an error but still answers kSuccess, because the
// key is gone either way. deleteCertificateFromUser differs here and answers kNotAvailable.
int SecurityManager::deleteSymKeyWithID(const QString& keyId) {
    constexpr auto function = "-[SecurityManager deleteSymKeyWithID:]";
    if (keyId.isNull()) {
        return Status::kParam;
    }
    // The null output pointer makes this a pure existence test; the key bytes are not wanted.
    const int found = keyStore_->copyFirst(symKeyQuery(keyId), nullptr);
    if (found == Status::kItemNotFound) {
        log_->errorMessage(QStringLiteral("There is no key with ID %1").arg(keyId), function);
        return Status::kSuccess;
    }
    // A store that cannot be read is a failure, not an absent key.
    const int status = found == Status::kSuccess ? keyStore_->remove(symKeyQuery(keyId)) : found;
    if (status != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error deleting symmetric key from keychain"), function);
    }
    return status;
}

// Takes the certificate of the first imported item only; further items in the container are
// ignored. Each failure gives an empty pointer.
platform::X509Ptr SecurityManager::loadCertificateFromPKCS12Data(const QByteArray& bytes,
                                                                 const QString& password) const {
    constexpr auto function = "-[SecurityManager loadCertificateFromPKCS12Data:withPassword:]";
    QList<Pkcs12Item> items;
    const int status = Pkcs12::import(bytes, password, &items);
    if (status != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error loading certificate from file: %1").arg(status), function);
        return {};
    }
    if (items.isEmpty()) {
        return {};
    }
    // This is a reference into items, so the list has to stay in scope until the certificate has
    // been returned.
    const IdentityPtr& identity = items.first().identity;
    if (!identity) {
        log_->errorMessage(QStringLiteral("Error getting identity"), function);
        return {};
    }
    if (!identity->certificate) {
        log_->errorMessage(QStringLiteral("Error loading certificate from identity"), function);
        return {};
    }
    return identity->certificate;
}

// Hands back the first identity whole, without looking at its two halves. addKeyPair is where a
// missing certificate or private key is refused.
platform::IdentityPtr SecurityManager::loadKeyPairFromPKCS12Data(const QByteArray& bytes,
                                                                 const QString& password) const {
    constexpr auto function = "-[SecurityManager loadKeyPairFromPKCS12Data:withPassword:]";
    QList<Pkcs12Item> items;
    const int status = Pkcs12::import(bytes, password, &items);
    if (status == Status::kSuccess && !items.isEmpty()) {
        if (!items.first().identity) {
            log_->errorMessage(QStringLiteral("Error getting identity"), function);
        }
        return items.first().identity;
    }
    // Reached when the import failed and also when it succeeded with no items, so the logged
    // status can be kSuccess.
    log_->errorMessage(QStringLiteral("Error loading private key from file: %1").arg(status), function);
    return {};
}

int SecurityManager::addCertificate(const X509Ptr& certificate, const QString& user) {
    if (!certificate || user.isNull()) {
        return Status::kParam;
    }
    // Query and item are built from the same user, so a user's earlier certificate is replaced
    // rather than joined by a second one.
    const auto status = keyStore_->replace({certificateQuery(user)}, {certificateItem(certificate, user)});
    // The first message and function name describe the delete half of the replace, the second pair
    // the add half.
    return replaceOutcome(status, QStringLiteral("Error deleting certificate from key chain"),
                          "-[SecurityManager deleteCertificateFromUser:]",
                          QStringLiteral("Error adding certificate to the keychain"),
                          "-[SecurityManager addCertificate:forUser:]");
}

platform::X509Ptr SecurityManager::getCertificateFromUser(const QString& user) const {
    if (user.isNull()) {
        return {};
    }
    return copyCertificate(certificateQuery(user), QStringLiteral("Certificate not found"),
                           QStringLiteral("Error retrieving certificate from the key chain"),
                           "-[SecurityManager getCertificateFromUser:]");
}

// An absent certificate answers kNotAvailable, which lets deleteKeyPairFromUser tell absence from
// a store failure.
int SecurityManager::deleteCertificateFromUser(const QString& user) {
    constexpr auto function = "-[SecurityManager deleteCertificateFromUser:]";
    if (user.isNull()) {
        return Status::kParam;
    }
    const int found = keyStore_->copyFirst(certificateQuery(user), nullptr);
    if (found == Status::kItemNotFound) {
        log_->errorMessage(QStringLiteral("There is no certificate for user %1").arg(user), function);
        return Status::kNotAvailable;
    }
    // The removal runs only after a successful lookup; otherwise the lookup's own error is logged
    // and returned.
    const int status = found == Status::kSuccess ? keyStore_->remove(certificateQuery(user)) : found;
    if (status != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error deleting certificate from key chain"), function);
    }
    return status;
}

// With user and id left open the query covers the certificates of all users. Private and symmetric
// keys belong to the Key class and are not matched.
int SecurityManager::deleteAllCertificates() {
    const int status =
        keyStore_->remove({KeyStoreItemClass::Certificate, std::nullopt, std::nullopt, std::nullopt});
    if (status != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error deleting certificates from key chain"),
                           "-[SecurityManager deleteAllCertificates]");
    }
    return status;
}

// Both halves must be present before the store is touched, so a certificate without its key cannot
// replace a complete pair.
int SecurityManager::addKeyPair(const IdentityPtr& identity, const QString& user) {
    if (!identity || !identity->certificate || !identity->privateKey || user.isNull()) {
        return Status::kParam;
    }
    const QByteArray keyDer = OpenSsl::privateKeyToDer(identity->privateKey);
    const KeyStoreItem keyItem{KeyStoreItemClass::Key, KeyStoreKeyClass::Private, user, {}, keyDer};
    // The old pair goes and the new one comes in one step, so a failure keeps the old pair whole.
    const auto status = keyStore_->replace({certificateQuery(user), privateKeyQuery(user)},
                                           {certificateItem(identity->certificate, user), keyItem});
    return replaceOutcome(status, QStringLiteral("Error deleting certificate from key chain"),
                          "-[SecurityManager deleteKeyPairFromUser:]",
                          QStringLiteral("Error adding identity to the keychain"),
                          "-[SecurityManager addKeyPair:toUser:]");
}

// Reads the user's key as DER and rebuilds it. An absent key is only a debug line, since a user
// without a key pair is an ordinary case.
platform::EvpPkey SecurityManager::getPrivateKeyFromUser(const QString& user) const {
    constexpr auto function = "-[SecurityManager getPrivateKeyFromUser:]";
    if (user.isNull()) {
        return {};
    }
    KeyStoreItem item;
    const int status = keyStore_->copyFirst(privateKeyQuery(user), &item);
    if (status == Status::kItemNotFound) {
        log_->debugMessage(QStringLiteral("Key pair not found"), function);
        return {};
    }
    // A store error and bytes that do not decode both end as an empty key, so the one check below
    // logs either.
    EvpPkey key = status == Status::kSuccess ? OpenSsl::privateKeyFromDer(item.value) : EvpPkey();
    if (!key) {
        log_->errorMessage(QStringLiteral("Error retrieving key pair from the key chain"), function);
    }
    return key;
}

// There is no lookup first, so the store's kItemNotFound reaches the caller. A null user gives
// that same answer, not kParam as in the other delete methods.
int SecurityManager::deletePrivateKeyFromUser(const QString& user) {
    if (user.isNull()) {
        return Status::kItemNotFound;
    }
    const int status = keyStore_->remove(privateKeyQuery(user));
    if (status != Status::kSuccess) {
        log_->debugMessage(QStringLiteral("Error deleting private key"),
                           "-[SecurityManager deletePrivateKeyFromUser:]");
    }
    return status;
}

int SecurityManager::deleteKeyPairFromUser(const QString& user) {
    if (user.isNull()) {
        return Status::kParam;
    }
    // Both deletions run before either result is examined, so a certificate that cannot be removed
    // does not keep the private key from being deleted.
    const int certificate = deleteCertificateFromUser(user);
    const int key = deletePrivateKeyFromUser(user);
    // Either half being absent is fine; a store that failed is not.
    if (certificate != Status::kSuccess && certificate != Status::kNotAvailable &&
        certificate != Status::kItemNotFound) {
        // When both halves fail, the certificate's status is the one returned. For example,
        // kNotAvailable here with kSuccess for the key ends as kSuccess.
        return certificate;
    }
    if (key != Status::kSuccess && key != Status::kItemNotFound) {
        return key;
    }
    return Status::kSuccess;
}

} // namespace tavmesh
