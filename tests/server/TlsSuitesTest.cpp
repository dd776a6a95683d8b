#include "tests/server/ServerFixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavmesh::test {
namespace {

struct Offer {
    const char* name;
    int version;
    // TLS 1.2 suites; for TLS 1.3, null keeps OpenSSL's own.
    const char* suites;
    bool accepted;
};

// A handshake of an OpenSSL client offering only the given protocol and suites; the suite agreed,
// or an empty text when the server refused. The certificate is not checked: only what the server
// agrees to is looked at.
std::string handshake(quint16 port, const Offer& offer) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, offer.version);
    SSL_CTX_set_max_proto_version(context, offer.version);
    // Old protocols are kept out of OpenSSL's default level: the offer is what the test says.
    SSL_CTX_set_security_level(context, 0);
    if (offer.suites) {
        SSL_CTX_set_cipher_list(context, offer.suites);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string agreed;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            agreed = SSL_get_cipher_name(ssl);
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(context);
    return agreed;
}

TEST(TlsSuitesTest, OnlyForwardSecretAeadSuitesAreAgreed) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    const Offer offers[] = {
        {"RSA key exchange, CBC", TLS1_2_VERSION, "AES128-SHA", false},
        {"RSA key exchange, GCM", TLS1_2_VERSION, "AES256-GCM-SHA384", false},
        {"finite-field DHE", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
        {"ECDHE with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false},
        {"ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE with ChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
        {"TLS 1.1", TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", false},
    };
    for (const Offer& offer : offers) {
        SCOPED_TRACE(offer.name);
        const std::string agreed = handshake(fixture.server().httpsPort(), offer);
        EXPECT_EQ(!agreed.empty(), offer.accepted) << agreed;
    }
    // The server's own clients, libcurl over OpenSSL, still come in.
    auto request = ServerFixture::loginRequest(false, ServerFixture::kLogin, ServerFixture::kPassword);
    auto reply = ServerFixture::exchange(fixture.httpsUrl("/repository"), *request, fixture.caFile());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgType(), "MsgTypeResponse");
}

} // namespace
} // namespace tavmesh::test
