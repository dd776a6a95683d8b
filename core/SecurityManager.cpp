/*
 * Keeps one root certificate in the platform key store and judges other certificates against it.
 * Construction reads the PEM resource, cuts out its DER bytes, parses them and stores the result
 * in place of the earlier root. Trust evaluation later reads that root back from the store, which
 * is the state these methods share. Failures are logged here and handed to the caller as a status
 * code or a null pointer.
 */
#include "core/SecurityManager.h"

#include "core/Base64.h"
#include "core/FacadeService.h"
#include "platform/Paths.h"
#include "platform/security/SecurityStatus.h"

#include <QFile>
#include <mutex>

namespace tavmesh {

using platform::KeyStoreItem;
using platform::KeyStoreItemClass;
using platform::KeyStoreKeyClass;
using platform::KeyStoreQuery;
using platform::OpenSsl;
using platform::TrustEvaluation;
using platform::TrustResult;
using platform::X509Ptr;
namespace Status = platform::SecurityStatus;

namespace {

constexpr auto kClassName = "SecurityManager";
constexpr auto kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr auto kPemEnd = "-----END CERTIFICATE-----";

// Storing, reading and deleting the root all go through this query, so its class and label must
// match those of the item built in addTavmeshRootCertificate.
KeyStoreQuery rootQuery() {
    return {KeyStoreItemClass::Certificate, std::nullopt,
            QString::fromLatin1(SecurityManager::kRootCertificateLabel), std::nullopt};
}

// A null path and a file that won't open both give empty bytes, which loadCertificateFromPEMData
// takes as no certificate without logging.
QByteArray readResource(const QString& path) {
    if (path.isNull()) {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

} // namespace

// The lock is held during construction, so threads racing on the first call get the same object
// and the root is installed once.
std::shared_ptr<SecurityManager> SecurityManager::instance() {
    static std::recursive_mutex mutex;
    static std::shared_ptr<SecurityManager> shared;
    std::lock_guard lock(mutex);
    if (!shared) {
        shared = std::make_shared<SecurityManager>(platform::KeyStore::shared());
    }
    return shared;
}

std::shared_ptr<SecurityManager> SecurityManager::fromFacade() {
    return facadeService<SecurityManager>(&Tavmesh::securityManager);
}

// Both members are set before the body runs, because loading and storing the root log and write
// through them. The status of the store operation is not kept, so construction completes even when
// the root could not be stored.
SecurityManager::SecurityManager(std::shared_ptr<platform::KeyStore> keyStore)
    : log_(TavLogger::getLogFor(QString::fromLatin1(kClassName))), keyStore_(std::move(keyStore)) {
    const QByteArray pem = readResource(platform::Paths::resourcePath(
        QString::fromLatin1(kRootResourceName), QString::fromLatin1(kRootResourceType)));
    // A missing file changes nothing: a root stored by an earlier run keeps serving.
    addTavmeshRootCertificate(loadCertificateFromPEMData(pem));
}

platform::X509Ptr SecurityManager::loadCertificateFromPEMData(const QByteArray& pem) const {
    if (pem.isEmpty()) {
        return {};
    }
    X509Ptr certificate = OpenSsl::certificateFromDer(extractCertificateBlobFromData(pem));
    if (!certificate) {
        log_->errorMessage(QStringLiteral("Error loading certificate"),
                           "-[SecurityManager loadCertificateFromPEMData:]");
    }
    return certificate;
}

// Text after the first end marker is ignored, so a bundle yields its first certificate. With the
// 27-character begin marker at 0 and the end marker at 1000, the 973 characters from position 27
// are decoded, line breaks included.
QByteArray SecurityManager::extractCertificateBlobFromData(const QByteArray& pem) const {
    const QString text = QString::fromUtf8(pem);
    const QString begin = QString::fromLatin1(kPemBegin);
    const qsizetype start = text.indexOf(begin);
    const qsizetype end = text.indexOf(QString::fromLatin1(kPemEnd));
    // The end marker is searched from the start of the text, so it may lie before the begin
    // marker; without this test the length passed to mid() could be negative.
    if (start < 0 || end < 0 || end < start + begin.size()) {
        return {};
    }
    const std::optional<QByteArray> der =
        Base64::decode(text.mid(start + begin.size(), end - start - begin.size()));
    return der.value_or(QByteArray());
}

int SecurityManager::addTavmeshRootCertificate(const X509Ptr& certificate) {
    if (!certificate) {
        return Status::kParam;
    }
    const KeyStoreItem item{KeyStoreItemClass::Certificate,
                            KeyStoreKeyClass::None,
                            QString::fromLatin1(kRootCertificateLabel),
                            {},
                            OpenSsl::toDer(certificate)};
    const auto status = keyStore_->replace({rootQuery()}, {item});
    return replaceOutcome(
        status, QStringLiteral("Error deleting root certificate from key chain"),
        "-[SecurityManager deleteTavmeshRootCertificate]",
        QStringLiteral("Error adding root certificate to the keychain: %1").arg(status.addition),
        "-[SecurityManager addTavmeshRootCertificate:]");
}

int SecurityManager::replaceOutcome(const platform::KeyStore::ReplaceStatus& status,
                                    const QString& removalError, const char* removalFunction,
                                    const QString& additionError, const char* additionFunction) const {
    // Finding nothing to remove is normal on a first install, so it counts as a successful
    // removal.
    if (status.removal != Status::kSuccess && status.removal != Status::kItemNotFound) {
        log_->errorMessage(removalError, removalFunction);
        return Status::kDuplicateItem;
    }
    if (status.addition != Status::kSuccess) {
        log_->errorMessage(additionError, additionFunction);
    }
    return status.addition;
}

platform::X509Ptr SecurityManager::copyCertificate(const KeyStoreQuery& query, const QString& notFound,
                                                   const QString& failure, const char* function) const {
    KeyStoreItem item;
    const int status = keyStore_->copyFirst(query, &item);
    // An absent certificate is an expected answer and is logged at debug level only, unlike a
    // store error.
    if (status == Status::kItemNotFound) {
        log_->debugMessage(notFound, function);
        return {};
    }
    // An item that was found but does not parse ends as null too, and is logged as a failure like
    // a store error.
    X509Ptr certificate = status == Status::kSuccess ? OpenSsl::certificateFromDer(item.value) : X509Ptr();
    if (!certificate) {
        log_->errorMessage(failure, function);
    }
    return certificate;
}

platform::X509Ptr SecurityManager::getTavmeshRootCertificate() const {
    return copyCertificate(rootQuery(), QStringLiteral("Root certificate not found"),
                           QStringLiteral("Error retrieving root certificate from the key chain"),
                           "-[SecurityManager getTavmeshRootCertificate]");
}

// Unlike replaceOutcome, this logs and returns kItemNotFound like any other failure.
int SecurityManager::deleteTavmeshRootCertificate() {
    const int status = keyStore_->remove(rootQuery());
    if (status != Status::kSuccess) {
        log_->errorMessage(QStringLiteral("Error deleting root certificate from key chain"),
                           "-[SecurityManager deleteTavmeshRootCertificate]");
    }
    return status;
}

std::unique_ptr<TrustEvaluation>
SecurityManager::prepareTrustRefToEvaluateCertificate(const X509Ptr& certificate) const {
    std::unique_ptr<TrustEvaluation> trust = TrustEvaluation::create(certificate);
    if (!trust) {
        return nullptr;
    }
    // Read afresh on every evaluation: the stored root may have been replaced or removed.
    const X509Ptr root = getTavmeshRootCertificate();
    // Without a stored root the anchor list is passed empty rather than left unset.
    trust->setAnchorCertificates(root ? QList<X509Ptr>{root} : QList<X509Ptr>{});
    return trust;
}

// The number returned comes from two sets: kParam is a status code, the other values are
// TrustResult numbers. Compare it with TrustResult, not with kSuccess.
int SecurityManager::verifyCertificate(const X509Ptr& certificate) const {
    if (!certificate) {
        return Status::kParam;
    }
    const std::unique_ptr<TrustEvaluation> trust = prepareTrustRefToEvaluateCertificate(certificate);
    if (!trust) {
        return static_cast<int>(TrustResult::Invalid);
    }
    TrustResult result = TrustResult::Invalid;
    // Whether the evaluation ran and what it decided are separate answers; the verdict is used
    // only after a successful run.
    if (trust->evaluate(&result) != Status::kSuccess) {
        return static_cast<int>(TrustResult::Invalid);
    }
    return static_cast<int>(result);
}

} // namespace tavmesh
