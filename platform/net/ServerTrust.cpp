#include "platform/net/ServerTrust.h"

#include <QHostAddress>
#include <openssl/x509v3.h>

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

ServerTrust::ServerTrust(const ServerTrust& other) : ServerTrust(other.chain_, other.host_) {}

ServerTrust& ServerTrust::operator=(const ServerTrust& other) {
    if (this != &other) {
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
    X509* cert = certificateAt(index);
    if (cert == nullptr || host_.isEmpty()) {
        return false;
    }
    QString host = host_;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    }
    QHostAddress address;
    if (address.setAddress(host)) {
        const QByteArray text = address.toString().toLatin1();
        return X509_check_ip_asc(cert, text.constData(), 0) == 1;
    }
    const QByteArray name = host.toLatin1();
    // Subject common names do not count: only subjectAltName entries name a server.
    return X509_check_host(cert, name.constData(), static_cast<size_t>(name.size()),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

} // namespace tavmesh::platform
