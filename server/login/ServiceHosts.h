#pragma once

#include "platform/security/OpenSsl.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tavmesh::server {

// The host names and addresses this server answers under, so that it knows its own service URLs:
// a certificate login's answer must name the servlet that issued its challenge, and a Host header
// alone is whatever the client (or a server relaying it) wrote. A host is the server's own when it
// is one of the names given (the listening addresses as configured), a name or address in the
// server's TLS certificate, the address the connection reached, or "localhost" on a loopback
// connection. Ports are taken as the client gives them.
class ServiceHosts {
public:
    static constexpr const char* kLocalhost = "localhost";

    // certificatePem: the server's certificate, first in the chain; empty for none.
    ServiceHosts(const QStringList& names, const QByteArray& certificatePem);

    // The URL a request was posted to, from its connection's scheme, its Host header and its
    // target, in normalized() spelling; empty when the host is not this server's own for a
    // connection that reached localAddress.
    QString serviceUrl(bool tls, const QString& hostHeader, const QString& target,
                       const QString& localAddress) const;
    bool isOwnHost(const QString& host, const QString& localAddress) const;
    // An http or https URL in one spelling: scheme and host in lower case, an IP address in its
    // canonical text, the port always given; empty for any other text, or one with user
    // information or a fragment.
    static QString normalized(const QString& url);
    // A host name in lower case, or an IP address in its canonical text.
    static QString normalizedHost(const QString& host);

private:
    QSet<QString> hosts_;
    // Its names, wildcards among them, as a client's TLS check takes them.
    platform::X509Ptr certificate_;
};

} // namespace tavmesh::server
