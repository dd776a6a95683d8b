/*
 * Runs the probe's `get` against a local HTTP server: a reply yields its body, while a timeout, an
 * ftp address or an empty address yields nullopt.
 */
#include "platform/net/ConnectivityProbe.h"

#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using namespace std::chrono_literals;

TEST(ConnectivityProbe, AnswersTheBodyOfAGet) {
    auto server = test::TestHttpServer::startHttp([](test::TestHttpServer::Exchange& ex) {
        ex.respond(200, ex.method() + " " + ex.target());
    });
    EXPECT_EQ(platform::ConnectivityProbe::get(server->url(QStringLiteral("/up")), 10s), QByteArray("GET /up"));
}

TEST(ConnectivityProbe, GivesNothingOnTimeOutOrBadAddress) {
    auto server = test::TestHttpServer::startHttp([](test::TestHttpServer::Exchange& ex) {
        // The pause far outlasts the 300 ms limit below, so no reply can come in time.
        if (ex.pause(20s)) {
            ex.respond(200, "late");
        }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::ConnectivityProbe::get(server->url(), 300ms), std::nullopt);
    // 15 s lies between the 300 ms limit and the 20 s pause: a slow machine passes, a `get` that
    // waited for the handler does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    server->stop();
    EXPECT_EQ(platform::ConnectivityProbe::get(QStringLiteral("ftp://127.0.0.1/"), 1s), std::nullopt);
    EXPECT_EQ(platform::ConnectivityProbe::get(QString(), 1s), std::nullopt);
}
