#include "core/NSURLConnectionTag.h"

#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/TestHttpServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using tavmesh::NSURLConnectionTag;
using tavmesh::platform::UrlRequest;
using tavmesh::test::RecordingDelegate;
using tavmesh::test::TestHttpServer;

TEST(NSURLConnectionTagTest, StartingAtOnceAnswersWhetherTheConnectionOpened) {
    auto server = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.respond(200, "ok");
    });
    UrlRequest request;
    request.url = server->url();
    request.body = "x";

    RecordingDelegate delegate;
    auto opened = NSURLConnectionTag::create(request, QStringLiteral("REQID_1"), &delegate, true);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->tag(), QStringLiteral("REQID_1"));
    EXPECT_TRUE(tavmesh::test::waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.body, QByteArray("ok"));

    // A thread Qt did not start serves no events: the connection cannot be opened there.
    std::atomic<bool> refused{false};
    std::thread plain([&] {
#if defined(__SANITIZE_ADDRESS__)
        // Qt never frees its record of a thread it did not start; that is not ours to report.
        __lsan_disable();
#endif
        RecordingDelegate unused;
        refused = !NSURLConnectionTag::create(request, QStringLiteral("REQID_2"), &unused, true);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    });
    plain.join();
    EXPECT_TRUE(refused.load());
}
