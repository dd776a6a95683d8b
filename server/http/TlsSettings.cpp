/*
 * Limits a TLS context to the newer protocols first and to the chosen TLS 1.2 suites second,
 * stopping at the first step that fails, so a context refused here may be half configured.
 */
#include "server/http/TlsSettings.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace tavmesh::server {

namespace net = boost::asio;

bool TlsSettings::apply(net::ssl::context& tls, QString* error) {
    boost::system::error_code ec;
    tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                        net::ssl::context::no_tlsv1_1,
                    ec);
    if (ec) {
        if (error) {
            *error = QString::fromStdString(ec.message());
        }
        return false;
    }
    // The client's preference decides among these: all are as strong as the server needs.
    if (SSL_CTX_set_cipher_list(tls.native_handle(), kTls12Suites) != 1) {
        // OpenSSL skips suites it does not know, so this is reached when none of the list could be
        // used.
        if (error) {
            *error = QStringLiteral("the TLS 1.2 suites are not available");
        }
        return false;
    }
    return true;
}

} // namespace tavmesh::server
