#pragma once

#include <QByteArray>
#include <QString>
#include <openssl/x509.h>
#include <vector>

namespace tavmesh::platform {

// The certificate chain a server presented during the TLS handshake, its own certificate first,
// together with the host name or address the request was made to.
class ServerTrust {
public:
    ServerTrust(std::vector<X509*> chain, QString host); // takes a reference to each certificate
    ~ServerTrust();
    ServerTrust(const ServerTrust& other);
    ServerTrust& operator=(const ServerTrust& other);

    int certificateCount() const { return static_cast<int>(chain_.size()); }
    // Borrowed; valid while this object lives.
    X509* certificateAt(int index) const;
    QByteArray derAt(int index) const;
    QString host() const { return host_; }
    // Whether the certificate names the host in its subjectAltName (DNS name or IP address).
    bool certificateNamesHost(int index) const;

private:
    std::vector<X509*> chain_;
    QString host_;
};

} // namespace tavmesh::platform
