#pragma once

#include <QString>

namespace boost::asio::ssl {
class context;
}

namespace tavmesh::server {

// What the server's TLS offers: TLS 1.2 and later, and in TLS 1.2 only suites with an ephemeral
// elliptic-curve key exchange and an AEAD cipher, so that a recorded session cannot be read later
// with the server's key. TLS 1.3's suites are all of that kind and stay as OpenSSL has them.
class TlsSettings {
public:
    // In the server's order of preference: AES-GCM, then ChaCha20-Poly1305, for ECDSA and RSA keys.
    static constexpr const char* kTls12Suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

    // Sets the protocol floor and the suites on a server context; false with the reason.
    static bool apply(boost::asio::ssl::context& tls, QString* error = nullptr);
};

} // namespace tavmesh::server
