#include "platform/security/TrustEvaluation.h"

#include "platform/security/SecurityStatus.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace tavmesh::platform {

namespace {

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

} // namespace

std::unique_ptr<TrustEvaluation> TrustEvaluation::create(const X509Ptr& certificate) {
    if (!certificate) {
        return nullptr;
    }
    return std::unique_ptr<TrustEvaluation>(new TrustEvaluation(certificate));
}

int TrustEvaluation::evaluate(TrustResult* result) {
    *result = TrustResult::Invalid;
    // An empty store: nothing of the system's default locations (or SSL_CERT_FILE) is loaded.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx) {
        ERR_clear_error();
        return SecurityStatus::kAllocate;
    }
    for (const X509Ptr& anchor : anchors_) {
        if (anchor && X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
            ERR_clear_error();
        }
    }
    // No untrusted chain: the certificate must be issued by an anchor directly (or be one).
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate_.get(), nullptr) != 1) {
        ERR_clear_error();
        return SecurityStatus::kAllocate;
    }
    // An anchor counts even when it is not self-signed, as the given anchors are the whole trust.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (time_.isValid()) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(time_.toSecsSinceEpoch()));
    }
    const int verified = X509_verify_cert(ctx.get());
    ERR_clear_error();
    *result = verified == 1 ? TrustResult::Unspecified : TrustResult::RecoverableTrustFailure;
    return SecurityStatus::kSuccess;
}

EvpPkey TrustEvaluation::copyPublicKey() const {
    return OpenSsl::adopt(X509_get_pubkey(certificate_.get()));
}

} // namespace tavmesh::platform
