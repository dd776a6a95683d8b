#pragma once

#include "platform/security/OpenSsl.h"

#include <QDateTime>
#include <QList>
#include <memory>

namespace tavmesh::platform {

// The platform's trust result types.
enum class TrustResult : int {
    Invalid = 0,
    Proceed = 1,
    Confirm = 2,
    Deny = 3,
    Unspecified = 4,
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7,
};

// Basic X.509 path validation of one certificate against the given anchors only: no system
// certificate file or folder is read and no intermediate certificates are used; host names are
// not checked. A valid path gives Unspecified, anything else RecoverableTrustFailure.
class TrustEvaluation {
public:
    // None when no certificate is given.
    static std::unique_ptr<TrustEvaluation> create(const X509Ptr& certificate);

    void setAnchorCertificates(const QList<X509Ptr>& anchors) { anchors_ = anchors; }
    // The moment the validity periods are checked at; a null time means now.
    void setVerificationTime(const QDateTime& time) { time_ = time; }

    // A status (0, or a failure that let no evaluation run) and the result.
    int evaluate(TrustResult* result);
    // The evaluated certificate's public key.
    EvpPkey copyPublicKey() const;

private:
    explicit TrustEvaluation(X509Ptr certificate) : certificate_(std::move(certificate)) {}

    X509Ptr certificate_;
    QList<X509Ptr> anchors_;
    QDateTime time_;
};

} // namespace tavmesh::platform
