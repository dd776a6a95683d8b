#include "server/login/ServiceHosts.h"
#include "platform/security/CertificateFactory.h"
#include "platform/security/OpenSsl.h"
#include "tests/support/TestPki.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::ServiceHosts;

TEST(ServiceHostsTest, ARequestsUrlIsTheServersOwnOnlyUnderAHostOfItsOwn) {
    // A certificate for other.invalid, and the listening addresses as configured.
    const ServiceHosts hosts({"rooms.example.org", "192.0.2.10"}, TestPki::shared().wrongHostServer.certificate);
    const struct {
        const char* what;
        bool tls;
        QString host;
        const char* localAddress;
        QString url; // empty: not ours
    } cases[] = {
        {"a configured name", true, "Rooms.Example.org:8443", "192.0.2.10", "https://rooms.example.org:8443/repository"},
        {"a configured address", false, "192.0.2.10:8080", "192.0.2.10", "http://192.0.2.10:8080/repository"},
        {"the certificate's name", true, "other.invalid", "192.0.2.10", "https://other.invalid:443/repository"},
        {"the address reached", false, "[2001:DB8::1]:80", "2001:db8::1", "http://[2001:db8::1]:80/repository"},
        {"localhost on loopback", false, "localhost:8080", "127.0.0.1", "http://localhost:8080/repository"},
        {"localhost from outside", false, "localhost:8080", "192.0.2.10", ""},
        {"another server", true, "rooms.example.net:8443", "192.0.2.10", ""},
        {"another address", false, "192.0.2.11:8080", "192.0.2.10", ""},
        {"user information", false, "rooms.example.net@192.0.2.10:8080", "192.0.2.10", ""},
        {"a path", false, "192.0.2.10:8080/x", "192.0.2.10", ""},
        {"white space", false, "192.0.2.10 :8080", "192.0.2.10", ""},
        {"no host", false, "", "192.0.2.10", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hosts.serviceUrl(c.tls, c.host, "/repository", QString::fromLatin1(c.localAddress)), c.url);
    }
    EXPECT_EQ(hosts.serviceUrl(false, "localhost:8080", "/repository?x=1", "::1"),
              "http://localhost:8080/repository?x=1");
    EXPECT_TRUE(hosts.serviceUrl(false, "localhost:8080", "*", "::1").isEmpty());
}

TEST(ServiceHostsTest, ANameTheCertificateCoversByAWildcardIsTheServersOwn) {
    const platform::EvpPkey key = platform::CertificateFactory::generateRsaKey();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const platform::X509Ptr certificate = platform::CertificateFactory::issueCertificate(
        platform::OpenSsl::certificateFromPem(TestPki::shared().root.certificate),
        platform::OpenSsl::privateKeyFromPem(TestPki::shared().root.privateKey), key, QStringLiteral("rooms"),
        {QStringLiteral("*.rooms.example.org")}, {QStringLiteral("192.0.2.20")}, now.addDays(-1), now.addDays(1));
    const ServiceHosts hosts({}, platform::CertificateFactory::toPem(certificate));
    EXPECT_EQ(hosts.serviceUrl(true, "eu.rooms.example.org", "/repository", "192.0.2.10"),
              "https://eu.rooms.example.org:443/repository");
    EXPECT_EQ(hosts.serviceUrl(true, "192.0.2.20:8443", "/repository", "192.0.2.10"),
              "https://192.0.2.20:8443/repository");
    EXPECT_TRUE(hosts.serviceUrl(true, "rooms.example.org", "/repository", "192.0.2.10").isEmpty());
    EXPECT_TRUE(hosts.serviceUrl(true, "a.eu.rooms.example.org", "/repository", "192.0.2.10").isEmpty());
    EXPECT_TRUE(hosts.serviceUrl(true, "rooms", "/repository", "192.0.2.10").isEmpty()) << "not its common name";
}

TEST(ServiceHostsTest, AServiceUrlHasOneSpelling) {
    const struct {
        const char* url;
        const char* normalized;
    } cases[] = {
        {"https://localhost:8443/repository", "https://localhost:8443/repository"},
        {"HTTPS://LocalHost:8443/repository", "https://localhost:8443/repository"},
        {"https://localhost/proxySt", "https://localhost:443/proxySt"},
        {"http://localhost:80/broker", "http://localhost:80/broker"},
        {"http://[::0:1]:8080/broker", "http://[::1]:8080/broker"},
        {"https://localhost:8443/Repository", "https://localhost:8443/Repository"},
        {"ftp://localhost/repository", ""},
        {"https://anna@localhost:8443/repository", ""},
        {"https://localhost:8443/repository#x", ""},
        {"https:///repository", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ServiceHosts::normalized(QString::fromLatin1(c.url)), QString::fromLatin1(c.normalized));
    }
}

} // namespace
} // namespace tavmesh::test
