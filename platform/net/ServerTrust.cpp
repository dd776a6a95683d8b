/*
 * Keeps a certificate chain alive by counting OpenSSL references: each object holds one per entry
 * and gives it back when destroyed, so copies share the certificates without sharing ownership.
 */
#include "platform/net/ServerTrust.h"

#include "platform/security/OpenSsl.h"

namespace tavmesh::platform {

ServerTrust::ServerTrust(std::vector<X509*> chain, QString host)
    : chain_(std::move(chain)), host_(std::move(host)) {
    for (X509* cert : chain_) {
        X509_up_ref(cert);
    }
}

ServerTrust::~ServerTrust() {
    for (X509* cert : chain_) {
        X509_free(cert);
    }
}

// Delegates to the main constructor, which takes this copy's own references.
ServerTrust::ServerTrust(const ServerTrust& other) : ServerTrust(other.chain_, other.host_) {}

ServerTrust& ServerTrust::operator=(const ServerTrust& other) {
    if (this != &other) {
        // The copy takes its references before the old chain is let go; after the swaps its
        // destructor releases the old ones.
        ServerTrust copy(other);
        std::swap(chain_, copy.chain_);
        std::swap(host_, copy.host_);
    }
    return *this;
}

X509* ServerTrust::certificateAt(int index) const {
    if (index < 0 || index >= certificateCount()) {
        return nullptr;
    }
    return chain_[static_cast<size_t>(index)];
}

QByteArray ServerTrust::derAt(int index) const {
    X509* cert = certificateAt(index);
    if (cert == nullptr) {
        return {};
    }
    // Starting from null makes i2d_X509 allocate the buffer, hence the OPENSSL_free once the bytes
    // are copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) {
        return {};
    }
    QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return bytes;
}

bool ServerTrust::certificateNamesHost(int index) const {
    // Subject common names do not count: only subjectAltName entries name a server.
    return OpenSsl::namesHost(certificateAt(index), host_);
}

} // namespace tavmesh::platform
