/*
 * Starts a local HTTPS server for each certificate chain, connects to it through
 * URLConnectionHandler and checks whether the server was trusted. The outcome is read in three
 * places: the body handed to the delegate, the number of requests the server saw and the trust
 * lines in the log. The first test runs once per row of a table, against the test root installed
 * for the suite. The second swaps in another security manager and expects the opposite verdicts.
 */
#include "core/SecurityManager.h"
#include "core/ServiceRegistry.h"
#include "core/URLConnectionHandler.h"
#include "platform/log/LogSink.h"
#include "platform/net/UrlConnection.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeKeyStore.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestRootTrust.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::test::TestHttpServer;
using tavmesh::test::TestPki;

namespace {

// A refused connection also ends in this callback, with empty data. That is why done exists: the
// body alone could not tell a refusal from a reply still on its way.
struct Collector : URLConnectionHandlerDelegate {
    void connectionHandlerReceivedURLResponse(URLConnectionHandler&, const QByteArray& data) override {
        body = data;
        done = true;
    }
    QByteArray body;
    bool done = false;
};

struct TrustCase {
    const char* name;
    QByteArray chainPem;
    QByteArray keyPem;
    QString host;
    bool accepted;
    QStringList certificateLines; // in order, the trust lines of the platform log
};

// The parameter is an index into cases(), so the certificates are needed only once a test body
// runs.
class ServerTrustCheckTest : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { test::installTestRootTrust(); }
};

// Each certificate in the chain gives one OK or ERROR line, and a refusal adds a closing line. For
// the expired server sent with its root that makes {bad, ok, none}: the root passes on its own but
// does not rescue the server certificate.
std::vector<TrustCase> cases() {
    const TestPki& pki = TestPki::shared();
    const QString ok = QStringLiteral("Certificate OK!");
    const QString bad = QStringLiteral("Certificate ERROR!");
    const QString none = QStringLiteral("Couldn't find valid certificate");
    return {
        {"server alone", pki.server.certificate, pki.server.privateKey, "127.0.0.1", true, {ok}},
        {"server by DNS name", pki.server.certificate, pki.server.privateKey, "localhost", true, {ok}},
        {"server and root",
         pki.server.certificate + pki.root.certificate,
         pki.server.privateKey,
         "127.0.0.1",
         true,
         {ok, ok}},
        {"expired server and root",
         pki.expiredServer.certificate + pki.root.certificate,
         pki.expiredServer.privateKey,
         "127.0.0.1",
         false,
         {bad, ok, none}},
        {"foreign root's server",
         pki.foreignServer.certificate,
         pki.foreignServer.privateKey,
         "127.0.0.1",
         false,
         {bad, none}},
        {"root's certificate for another host",
         pki.wrongHostServer.certificate + pki.root.certificate,
         pki.wrongHostServer.privateKey,
         "127.0.0.1",
         false,
         {bad, ok, none}},
        // Each certificate is evaluated alone, so one issued by an intermediate does not pass.
        {"server by intermediate",
         pki.chainedServer.certificate + pki.intermediate.certificate,
         pki.chainedServer.privateKey,
         "127.0.0.1",
         false,
         {bad, ok, none}},
    };
}

} // namespace

TEST_P(ServerTrustCheckTest, ServerCertificateAloneDecides) {
    // The row is copied because the vector returned by cases() is gone after this statement; at()
    // throws if the index lies past the table.
    const TrustCase c = cases().at(static_cast<size_t>(GetParam()));
    SCOPED_TRACE(c.name);
    TavLogger::getLogFor(QStringLiteral("URLConnectionHandler"))->setCurrentLevel(TavLogger::kLevelTrace);
    auto server = TestHttpServer::startHttps(
        [](TestHttpServer::Exchange& ex) {
            ex.readBody();
            ex.respond(200, "trusted reply");
        },
        c.chainPem, c.keyPem);
    platform::LogCapture capture;
    auto collector = std::make_shared<Collector>();
    URLConnectionHandler handler(collector, QStringLiteral("tag"));
    platform::UrlRequest request;
    request.url = server->url(QStringLiteral("/servlet"), c.host);
    request.body = "x";
    auto connection = platform::UrlConnection::create(request, &handler);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(test::waitUntil([&] { return collector->done; }));

    EXPECT_EQ(collector->body, c.accepted ? QByteArray("trusted reply") : QByteArray());
    // A count of 0 shows that the refusal came before the request was sent, so its body never
    // reached the untrusted server.
    EXPECT_EQ(server->requestCount(), c.accepted ? 1 : 0);
    QStringList trustLines;
    for (const QString& line : capture.lines()) {
        if (line.startsWith(QStringLiteral("Certificate")) || line.startsWith(QStringLiteral("Couldn't"))) {
            trustLines.append(line);
        }
    }
    EXPECT_EQ(trustLines, c.certificateLines);
    const bool longChain = capture.contains(
        QStringLiteral("ERROR -[HTTPSConnectionHandler connection:didReceiveAuthenticationChallenge:] "
                       "Received more than one certificate, expected one"));
    // True when the server sent more than one certificate. An accepted chain logs one line per
    // certificate, so {ok, ok} gives 2 > 1; a refused one has the closing line as well, so {bad,
    // none} gives 2 > 2, which is false, and {bad, ok, none} gives 3 > 2.
    EXPECT_EQ(longChain, c.certificateLines.size() > (c.accepted ? 1 : 2))
        << capture.lines().join("\n").toStdString();
    EXPECT_EQ(capture.contains(QStringLiteral("Error loading URL:")), !c.accepted);
}

// Range excludes its end, so this runs indexes 0 to 6, one for each of the seven rows. A row added
// to cases() runs only if the end is raised too.
INSTANTIATE_TEST_SUITE_P(Chains, ServerTrustCheckTest, ::testing::Range(0, 7));

// A security manager installed in the facade decides, not the process's own shared one.
TEST_F(ServerTrustCheckTest, TheFacadesSecurityManagerDecides) {
    const TestPki& pki = TestPki::shared();
    auto installed = std::make_shared<SecurityManager>(std::make_shared<test::FakeKeyStore>());
    // This manager has a store of its own and trusts just the foreign root, so the verdicts are
    // the reverse of those in the table.
    ASSERT_EQ(installed->addTavmeshRootCertificate(
                  installed->loadCertificateFromPEMData(pki.foreignRoot.certificate)),
              0);
    // The lambda holds a shared pointer and so keeps the manager alive while it is installed.
    // install returns the hooks that were active before, which the end of the test puts back for
    // whatever runs next in this process.
    const SecurityHooks saved =
        ServiceRegistry<SecurityHooks>::install({[installed] { return installed; }, {}});
    for (const test::PemPair* identity : {&pki.foreignServer, &pki.server}) {
        const bool foreign = identity == &pki.foreignServer;
        SCOPED_TRACE(foreign);
        auto server = TestHttpServer::startHttps(
            [](TestHttpServer::Exchange& ex) {
                ex.readBody();
                ex.respond(200, "trusted reply");
            },
            identity->certificate, identity->privateKey);
        auto collector = std::make_shared<Collector>();
        URLConnectionHandler handler(collector, QStringLiteral("tag"));
        platform::UrlRequest request;
        request.url = server->url();
        auto connection = platform::UrlConnection::create(request, &handler);
        ASSERT_TRUE(connection && connection->start());
        ASSERT_TRUE(test::waitUntil([&] { return collector->done; }));
        EXPECT_EQ(collector->body, foreign ? QByteArray("trusted reply") : QByteArray());
    }
    ServiceRegistry<SecurityHooks>::install(saved);
}
