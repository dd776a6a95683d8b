/*
 * Runs ServletConnection against small local HTTP and HTTPS servers and checks its blocking
 * sendRequest, which encodes a message, waits on the calling thread while the reply comes in, then
 * clears the response and decodes into it. FakeMessage counts its clears, which shows whether
 * decoding was ever begun. Many tests end by checking that slotCount is back to 0, however the
 * request ended. The request timeout is shared by all channels, so tests that change it rely on
 * TearDown to restore it. The last test adds a subclass that runs a second connection beside its
 * requests.
 */
#include "core/ServletConnection.h"

#include "core/NSURLConnectionTag.h"
#include "core/NetworkMessageBin.h"
#include "core/NetworkMessageXml.h"
#include "platform/log/LogSink.h"
#include "platform/net/UrlConnection.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Thread.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestRootTrust.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <semaphore>
#include <thread>
#include <vector>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace std::chrono_literals;
using namespace tavmesh;
using tavmesh::test::TestHttpServer;
using tavmesh::test::TestPki;

namespace {

// A stand-in message with the operations the channel uses: "MSG:<id>:<text>" on the wire.
struct FakeMessage {
    QString msgID() const { return id; }
    void setMsgID(const QString& value) { id = value; }
    QByteArray encode() const { return "MSG:" + id.toUtf8() + ':' + text; }
    // The count is kept apart from the content, so a test can tell a response that was cleared and
    // then filled from one that was never touched.
    void clear() {
        id.clear();
        text.clear();
        ++clears;
    }
    // Needs at least three parts, but takes the text from the original bytes so that colons inside
    // it survive. For "MSG:R1:a:b" the first two parts have 3 and 2 bytes, plus two colons, so the
    // text starts at 7 and is "a:b". On failure the fields stay as they were.
    bool decode(const QByteArray& bytes) {
        const QList<QByteArray> parts = bytes.split(':');
        if (parts.size() < 3 || parts[0] != "MSG") {
            return false;
        }
        id = QString::fromUtf8(parts[1]);
        text = bytes.mid(parts[0].size() + parts[1].size() + 2);
        return true;
    }
    QString id;
    QByteArray text;
    int clears = 0;
};

std::shared_ptr<FakeMessage> message(const QString& id, const QByteArray& text) {
    auto m = std::make_shared<FakeMessage>();
    m->id = id;
    m->text = text;
    return m;
}

// Exposes the slot bookkeeping.
class Channel : public ServletConnection {
public:
    // Without a URL the channel has no default target, and a request must then name its own.
    explicit Channel(const QString& servletURL = QString())
        : ServletConnection(servletURL, QStringLiteral("ServletConnection")) {}
    using ServletConnection::activeConnectionCount;
    using ServletConnection::slotCount;
};

// Answers "MSG:<id>:reply to <text>" after an optional pause.
TestHttpServer::Handler echo(std::chrono::milliseconds delay = 0ms) {
    // The delay is captured by value because the handler outlives this call. If the pause reports
    // false, the exchange ends without a reply.
    return [delay](TestHttpServer::Exchange& ex) {
        FakeMessage request;
        request.decode(QByteArray::fromStdString(ex.readBody()));
        if (delay.count() > 0 && !ex.pause(delay)) {
            return;
        }
        ex.respond(200, "MSG:" + request.id.toStdString() + ":reply to " + request.text.toStdString());
    };
}

class ServletConnectionTest : public ::testing::Test {
protected:
    // The HTTPS test depends on this root; it is installed once, before the first test of the
    // suite.
    static void SetUpTestSuite() { test::installTestRootTrust(); }
    void SetUp() override {
        TavLogger::getLogFor(QStringLiteral("ServletConnection"))->setCurrentLevel(TavLogger::kLevelTrace);
    }
    // The timeout is static, so a short or long value set by one test would otherwise carry over
    // into the next.
    void TearDown() override { ServletConnection::setRequestTimeout(ServletConnection::kRequestTimeout); }
};

} // namespace

// The HTTP status plays no part in the answer: a 500 whose body decodes gives true, and a 200
// whose body does not gives false.
TEST_F(ServletConnectionTest, RepliesThatDecodeAnswerYesWhateverTheStatus) {
    struct Case {
        int status;
        std::string body;
        bool answer;
    };
    for (const Case& c : {Case{200, "MSG:R1:fine", true}, Case{500, "MSG:R1:server exception", true},
                          Case{200, "", false}, Case{200, "not a message", false}}) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.body);
        auto server = TestHttpServer::startHttp([&c](TestHttpServer::Exchange& ex) {
            ex.readBody();
            ex.respond(c.status, c.body);
        });
        Channel channel(server->url(QStringLiteral("/servlet/Repository")));
        auto response = message(QStringLiteral("old"), "untouched");
        platform::LogCapture capture;
        EXPECT_EQ(channel.sendRequest(message(QStringLiteral("R1"), "secret body"), response), c.answer);
        if (c.answer) {
            // The prefix "MSG:R1:" has 7 characters, so substr(7) leaves the text that decode
            // should have stored.
            EXPECT_EQ(response->text, QByteArray::fromStdString(c.body.substr(7)));
            // One clear per reply: the old content is dropped once, before decoding.
            EXPECT_EQ(response->clears, 1);
            EXPECT_TRUE(
                capture.contains(QStringLiteral("DEBUG -[ServletConnection connectionDidFinishLoading:] "
                                                "Received message %1")
                                     .arg(c.body.size())));
        } else if (c.body.empty()) {
            EXPECT_EQ(response->clears, 1) << "a finished reply is decoded, even an empty one";
        }
        // The request holds "secret body" and one reply holds "server exception". The log may give
        // the size of a message but not its content.
        for (const QString& line : capture.lines()) {
            EXPECT_FALSE(line.contains(QStringLiteral("secret")) ||
                         line.contains(QStringLiteral("exception")))
                << line.toStdString();
        }
        // The slot and the connection must be released after failed decoding as well as after
        // success.
        EXPECT_EQ(channel.slotCount(), 0);
        EXPECT_EQ(channel.activeConnectionCount(), 0);
    }
}

TEST_F(ServletConnectionTest, RequestsWithoutIdGetTheNextProcessWideId) {
    auto server = TestHttpServer::startHttp(echo());
    Channel first(server->url());
    Channel second(server->url());
    // Asking for an id uses one up, so the next request gets the number after it. "REQID_" has 6
    // characters: if this call returns REQID_12, mid(6) gives 12 and next is 13.
    const int next = ServletConnection::getNewMsgID().mid(6).toInt() + 1;
    auto request = message(QString(), "a");
    auto response = std::make_shared<FakeMessage>();
    ASSERT_TRUE(first.sendRequest(request, response));
    EXPECT_EQ(request->id, QStringLiteral("REQID_%1").arg(next));
    EXPECT_EQ(response->id, request->id) << "the id travelled in the request";
    auto another = message(QString(), "b");
    ASSERT_TRUE(second.sendRequest(another, response));
    // The second channel continues the count of the first, so ids stay distinct across channels.
    EXPECT_EQ(another->id, QStringLiteral("REQID_%1").arg(next + 1));
    // An id that the caller has set is sent as it is and not replaced by a generated one.
    auto named = message(QStringLiteral("AUTHID_7"), "c");
    ASSERT_TRUE(first.sendRequest(named, response));
    EXPECT_EQ(response->id, QStringLiteral("AUTHID_7"));
}

TEST_F(ServletConnectionTest, AbsentPartsOrUnusableUrlAnswerNo) {
    Channel channel;
    auto request = message(QStringLiteral("R"), "x");
    auto response = std::make_shared<FakeMessage>();
    EXPECT_FALSE(channel.sendRequest(request, response)) << "no default URL";
    EXPECT_FALSE(
        channel.sendRequest(std::shared_ptr<FakeMessage>(), QStringLiteral("http://127.0.0.1:1/"), response));
    EXPECT_FALSE(
        channel.sendRequest(request, QStringLiteral("http://127.0.0.1:1/"), std::shared_ptr<FakeMessage>()));
    platform::LogCapture capture;
    // Here the message, the URL and the response are all present, but no connection can be started
    // for this scheme, which is the case that gets logged.
    EXPECT_FALSE(channel.sendRequest(request, QStringLiteral("ftp://127.0.0.1/"), response));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("DEBUG -[ServletConnection sendRequest:toServletURL:andDecodeResponseOn:] Error "
                       "sending the message")));
    // None of these failures got as far as a finished reply, so the caller's response was never
    // cleared.
    EXPECT_EQ(response->clears, 0);
}

TEST_F(ServletConnectionTest, MessageThatCannotBeEncodedIsNotSent) {
    // The handler runs on the server's side while the test reads the count, hence the atomic.
    std::atomic<int> requests{0};
    auto server = TestHttpServer::startHttp([&requests](TestHttpServer::Exchange& ex) {
        ++requests;
        ex.readBody();
        ex.respond(200, "");
    });
    Channel channel(server->url());
    auto request = std::make_shared<NetworkMessageBin>();
    request->setMsgOperation(QStringLiteral("SendData"));
    request->addPayloadRaw(QByteArray(65536, 'x'));
    // A false answer alone could also come from the empty reply, which would not decode. The count
    // of 0 is what shows that nothing was sent.
    EXPECT_FALSE(channel.sendRequest(request, std::make_shared<NetworkMessageBin>()));
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(ServletConnectionTest, LateReplyAnswersNoAtTheDeadlineAndIsCancelled) {
    ServletConnection::setRequestTimeout(400ms);
    std::atomic<bool> serverGaveUp{false};
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        // The reply starts at once and keeps growing, so a timeout that restarted with each piece
        // of data would never fire. The loop could run for 400 times 50 ms, which is 20 s;
        // serverGaveUp turning true within the 5 s allowed below therefore means that the client
        // closed the connection.
        ex.beginChunked(200);
        // Keeps writing until the client has gone away.
        for (int i = 0; i < 400 && ex.writeChunk("MSG") && ex.pause(50ms); ++i) {
        }
        serverGaveUp = true;
    });
    Channel channel(server->url());
    auto response = message(QStringLiteral("kept"), "");
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(channel.sendRequest(message(QStringLiteral("R"), "x"), response));
    EXPECT_GE(elapsed.elapsed(), 400) << "the reply was still coming: only the deadline may end it";
    // The part of the reply that did arrive is dropped without being decoded, and the response
    // keeps its content.
    EXPECT_EQ(response->clears, 0);
    EXPECT_EQ(channel.slotCount(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return serverGaveUp.load(); }, 5s)) << "the connection was not closed";
}

// The two passes differ only in the certificate the server presents. An untrusted one has to fail
// the request by itself and not leave the caller waiting for the timeout.
TEST_F(ServletConnectionTest, HttpsTrustDecidesAndARefusalFailsBeforeTheDeadline) {
    const TestPki& pki = TestPki::shared();
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        const test::PemPair& identity = trusted ? pki.server : pki.foreignServer;
        auto server = TestHttpServer::startHttps(echo(), identity.certificate, identity.privateKey);
        Channel channel(server->url());
        auto response = std::make_shared<FakeMessage>();
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_EQ(channel.sendRequest(message(QStringLiteral("R"), "x"), response), trusted);
        EXPECT_LT(elapsed.elapsed(), 10000) << "a refused server must not wait for the deadline";
        if (trusted) {
            EXPECT_EQ(response->text, QByteArray("reply to x"));
        }
    }
}

// Both requests carry the id REQID_0, so replies have to be matched to callers by connection and
// not by message id.
TEST_F(ServletConnectionTest, TwoThreadsWithTheSameIdEachGetTheirOwnReply) {
    // The 100 ms pause keeps the first request open long enough for the second to overlap with it.
    auto server = TestHttpServer::startHttp(echo(100ms));
    Channel channel(server->url());
    // Each thread writes only the element with its own index, and the test reads them after both
    // joins, so no lock is needed.
    QByteArray replies[2];
    bool answers[2] = {false, false};
    // Joined as Threads: race checks do not see Qt's own wait for a thread's end.
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int t = 0; t < 2; ++t) {
        // The index is copied into the lambda, since the loop variable moves on while the thread
        // is running.
        threads.push_back(std::make_unique<platform::Thread>(QStringLiteral("test.sender%1").arg(t), [&, t] {
            auto response = std::make_shared<FakeMessage>();
            answers[t] = channel.sendRequest(
                message(QStringLiteral("REQID_0"), "from " + QByteArray::number(t)), response);
            replies[t] = response->text;
        }));
        threads.back()->start();
    }
    for (const auto& thread : threads) {
        ASSERT_TRUE(thread->join(20s));
    }
    EXPECT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(replies[0], QByteArray("reply to from 0"));
    EXPECT_EQ(replies[1], QByteArray("reply to from 1"));
    EXPECT_EQ(channel.slotCount(), 0);
}

TEST_F(ServletConnectionTest, StoppedConnectionsAnswerNoAtOnce) {
    // Far beyond what the test waits: only the stop can end the request in time.
    ServletConnection::setRequestTimeout(60s);
    // Makes the stop wait until the server has received the request; stopping earlier might find
    // no connection to stop.
    std::binary_semaphore arrived(0);
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        arrived.release();
        // Holds the reply back for up to 1200 times 50 ms, which is 60 s and thus as long as the
        // deadline. The loop ends sooner once pause reports false.
        for (int i = 0; i < 1200 && ex.pause(50ms); ++i) {
        }
    });
    Channel channel(server->url());
    // sendRequest blocks the test's thread, so the stop has to come from another one.
    QThread* stopper = QThread::create([&] {
        if (arrived.try_acquire_for(10s)) {
            channel.stopPushConnections();
        }
    });
    stopper->start();
    auto response = std::make_shared<FakeMessage>();
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(channel.sendRequest(message(QStringLiteral("R"), "x"), response));
    // Half of the 60 s deadline: generous for a slow machine, yet out of reach for a request that
    // ran into its timeout.
    EXPECT_LT(elapsed.elapsed(), 30000) << "the request sat out its deadline";
    EXPECT_EQ(response->clears, 0);
    EXPECT_EQ(channel.slotCount(), 0);
    // The stopper uses the channel and the semaphore by reference, so it must have ended before
    // they go out of scope, and before it is deleted.
    stopper->wait();
    delete stopper;
}

// Two connections depend on each other here: the servlet replies properly only after the other
// connection's data has been delivered on the thread that is blocked in sendRequest. If waiting
// did not serve that thread's other connections, the first could not finish.
TEST_F(ServletConnectionTest, WaitingKeepsServingTheThreadsOtherConnections) {
    std::binary_semaphore otherDone(0);
    auto other = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.pause(100ms);
        ex.respond(200, "other reply");
    });
    // The servlet answers only once the other connection has been served on the waiting thread.
    auto servlet = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        // The wait is bounded, so a starved connection leads to a readable wrong reply and not to
        // a hang.
        const bool served = otherDone.try_acquire_for(5s);
        ex.respond(200, served ? "MSG:R:after the other" : "MSG:R:other starved");
    });
    test::RecordingDelegate delegate;
    delegate.onData = [&](const QByteArray&) { otherDone.release(); };
    platform::UrlRequest request;
    request.url = other->url();
    // Started before the request and on the same thread, so its callbacks are due while
    // sendRequest is waiting.
    auto connection = platform::UrlConnection::create(request, &delegate);
    ASSERT_TRUE(connection && connection->start());
    Channel channel(servlet->url());
    auto response = std::make_shared<FakeMessage>();
    ASSERT_TRUE(channel.sendRequest(message(QStringLiteral("R"), "x"), response));
    EXPECT_EQ(response->text, QByteArray("after the other"));
    // The first callback must have come on the test's own thread, which shows that the wait itself
    // delivered it and no helper thread did.
    EXPECT_EQ(delegate.threads.value(0), QThread::currentThread());
}

TEST_F(ServletConnectionTest, RealMessageFormsAreReadByTheCallersClass) {
    // Answers in the form of the request: the binary form starts with its magic bytes.
    auto server = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        const QByteArray body = QByteArray::fromStdString(ex.readBody());
        std::shared_ptr<NetworkMessage> request;
        // The size is checked first because a shorter body has no second byte to compare.
        if (body.size() >= 2 && body[0] == NetworkMessageBin::kMagic0 &&
            body[1] == NetworkMessageBin::kMagic1) {
            request = NetworkMessageBin::create(body);
        } else {
            request = NetworkMessageXml::create(body);
        }
        if (!request) {
            ex.respond(400, "");
            return;
        }
        // makeEmpty gives a reply in the same form as the request, so the client's choice of
        // request class decides what comes back.
        auto reply = request->makeEmpty();
        reply->setMsgID(request->msgID());
        reply->setMsgOperation(request->msgOperation());
        reply->setMsgType(QString::fromLatin1(kMsgTypeResponse));
        reply->addPayload(QStringLiteral("echo ") +
                          request->getPayloadWithKey(QStringLiteral("k")).value_or(""));
        ex.respond(200, reply->encode().toStdString());
    });
    struct Case {
        const char* name;
        std::shared_ptr<NetworkMessage> request;
        std::shared_ptr<NetworkMessage> response;
        bool answer;
    };
    // The channel decodes with the class of the response it is given and does not detect the form.
    // The two mixed rows therefore get a proper reply from the server and still answer false.
    const Case cases[] = {
        {"xml", std::make_shared<NetworkMessageXml>(), std::make_shared<NetworkMessageXml>(), true},
        {"binary", std::make_shared<NetworkMessageBin>(), std::make_shared<NetworkMessageBin>(), true},
        {"xml reply read as binary", std::make_shared<NetworkMessageXml>(),
         std::make_shared<NetworkMessageBin>(), false},
        {"binary reply read as xml", std::make_shared<NetworkMessageBin>(),
         std::make_shared<NetworkMessageXml>(), false},
    };
    Channel channel(server->url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.request->setMsgOperation(QStringLiteral("Discover"));
        c.request->addPayload(QStringLiteral("h\u00e9"), QStringLiteral("k"));
        ASSERT_EQ(channel.sendRequest(c.request, c.response), c.answer);
        // No id was set on these requests, so the channel gave them one, and the server copied it
        // into its reply.
        EXPECT_TRUE(c.request->msgID().startsWith(QStringLiteral("REQID_")));
        if (c.answer) {
            EXPECT_EQ(c.response->msgID(), c.request->msgID());
            EXPECT_EQ(c.response->msgType(), QString::fromLatin1(kMsgTypeResponse));
            EXPECT_EQ(c.response->getPayloadWithIndex(0), std::optional(QStringLiteral("echo h\u00e9")));
        } else {
            EXPECT_EQ(c.response->getParameterCount(), 0) << "nothing was read in the other form";
        }
    }
    // A message its form cannot hold encodes to nothing, and nothing is sent.
    const int sent = server->requestCount();
    auto tooLong = std::make_shared<NetworkMessageBin>();
    // One byte over the largest field the binary form can hold.
    tooLong->addPayloadRaw(QByteArray(NetworkMessageBin::kMaxFieldLength + 1, 'x'));
    EXPECT_FALSE(channel.sendRequest(tooLong, std::make_shared<NetworkMessageBin>()));
    EXPECT_EQ(server->requestCount(), sent);
}

TEST_F(ServletConnectionTest, AThreadThatServesNoRunLoopFailsAtOnceAndSaysWhy) {
    ServletConnection::setRequestTimeout(2s);
    auto server = TestHttpServer::startHttp(echo());
    Channel channel(server->url());
    platform::LogCapture capture;
    // Starts as true so that the check below also fails if the call never returned a value.
    bool answer = true;
    // Qt did not start this thread: nothing could deliver a reply there.
    std::thread plain([&] {
#if defined(__SANITIZE_ADDRESS__)
        // Qt never frees its record of a thread it did not start; that is not ours to report.
        __lsan_disable();
#endif
        answer = channel.sendRequest(message(QStringLiteral("R"), "x"), message({}, {}));
#if defined(__SANITIZE_ADDRESS__)
        // Leak checking is switched off for this thread only and only around the call, so leaks
        // elsewhere are still reported.
        __lsan_enable();
#endif
    });
    plain.join();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(capture.contains(QStringLiteral("ERROR -[ServletConnection wait:] No run loop on this thread "
                                                "to wait for the reply on: request failed")))
        << capture.lines().join("\n").toStdString();
    // The missing run loop has to be noticed before anything is sent; otherwise the server would
    // act on a request whose caller was told that it failed.
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_EQ(channel.slotCount(), 0);
    EXPECT_EQ(channel.activeConnectionCount(), 0);
}

TEST_F(ServletConnectionTest, AReplyPastTheLimitFailsAndIsNotReadToItsEnd) {
    // Long enough that the size limit, and not the deadline, is what ends the request.
    ServletConnection::setRequestTimeout(60s);
    constexpr qsizetype kChunk = qsizetype(1) << 20;
    // Twice the limit leaves room for data already buffered on its way when the client stops
    // reading, so the server can get past the limit without reaching this total.
    constexpr qsizetype kOffered = 2 * ServletConnection::kMaxReplyBytes;
    std::atomic<qsizetype> written{0};
    std::atomic<bool> serverDone{false};
    // A well-formed reply, only far too long.
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.beginChunked(200);
        const std::string chunk(size_t(kChunk), 'x');
        // The valid prefix makes this a reply that would decode if it were accepted, so length is
        // the only ground for failure. Its 6 bytes are not counted in written.
        bool open = ex.writeChunk("MSG:R:");
        // Ends either when the whole offer has been written or at the first write that fails,
        // which is how the server learns that the client has gone. Only the first case closes the
        // reply properly.
        while (open && written.load() < kOffered) {
            open = ex.writeChunk(chunk);
            if (open) {
                written += kChunk;
            }
        }
        if (open) {
            ex.endChunked();
        }
        serverDone = true;
    });
    Channel channel(server->url());
    platform::LogCapture capture;
    auto response = std::make_shared<FakeMessage>();
    EXPECT_FALSE(channel.sendRequest(message(QStringLiteral("R"), "x"), response));
    // An overlong reply is discarded as a whole; its beginning is not decoded into the response.
    EXPECT_EQ(response->clears, 0);
    EXPECT_TRUE(capture.contains(
        QStringLiteral("ERROR -[ServletConnection connection:didReceiveData:] Reply longer than %1 bytes: "
                       "request failed")
            .arg(ServletConnection::kMaxReplyBytes)));
    // written is final only once the handler has left its loop, so this wait has to come before
    // the comparison.
    ASSERT_TRUE(test::waitUntil([&] { return serverDone.load(); }, 30s));
    EXPECT_LT(written.load(), kOffered) << "the client read the reply to its end";
    EXPECT_EQ(channel.slotCount(), 0);
}

namespace {

// Like a long poll: it runs a connection of its own, told apart by its tag, and hands every other
// connection to the inherited callbacks so that its requests keep working.
class PollingChannel : public ServletConnection {
public:
    static constexpr const char* kPollTag = "POLL";

    explicit PollingChannel(const QString& servletURL)
        : ServletConnection(servletURL, QStringLiteral("PollingChannel")) {}
    // The poll was created with this object as its delegate, so it has to be cancelled before the
    // object goes away, or it could call back into a destroyed channel.
    ~PollingChannel() override {
        if (poll_) {
            poll_->cancel();
        }
    }

    // Returns false if the connection cannot be created or started. The tag given here is what
    // isPoll later looks for.
    bool startPoll(const QString& url) {
        platform::UrlRequest request;
        request.url = url;
        poll_ = NSURLConnectionTag::create(request, QString::fromLatin1(kPollTag), this, false);
        return poll_ && poll_->start();
    }

    // Like the three overrides after it, this keeps the poll's events to itself and passes on the
    // rest. Without the inherited call the base class would not learn what became of its own
    // requests.
    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                      bool isHttp) override {
        if (isPoll(connection)) {
            events.append(QStringLiteral("response"));
            return;
        }
        ServletConnection::connectionDidReceiveResponse(connection, statusCode, isHttp);
    }
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override {
        if (isPoll(connection)) {
            events.append(QStringLiteral("data"));
            polled += data;
            // Released after the data is stored; the servlet in the test below holds its reply
            // until this happens.
            pollDataArrived.release();
            return;
        }
        ServletConnection::connectionDidReceiveData(connection, data);
    }
    void connectionDidFinishLoading(platform::UrlConnection& connection) override {
        if (isPoll(connection)) {
            events.append(QStringLiteral("finished"));
            return;
        }
        ServletConnection::connectionDidFinishLoading(connection);
    }
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override {
        if (isPoll(connection)) {
            events.append(QStringLiteral("failed"));
            return;
        }
        ServletConnection::connectionDidFailWithError(connection, error);
    }

    using ServletConnection::slotCount;

    QStringList events;
    QByteArray polled;
    // The one member that a server handler uses as well; the others are touched on the thread that
    // runs the callbacks and the test.
    std::counting_semaphore<> pollDataArrived{0};

private:
    // The cast gives null for a connection that is not a tagged one, and such a connection counts
    // as not being the poll. A tagged one must also carry the poll's tag.
    static bool isPoll(const platform::UrlConnection& connection) {
        const auto* tagged = dynamic_cast<const NSURLConnectionTag*>(&connection);
        return tagged != nullptr && tagged->tag() == QLatin1String(kPollTag);
    }

    std::shared_ptr<NSURLConnectionTag> poll_;
};

} // namespace

TEST_F(ServletConnectionTest, ASubclassTakesItsOwnConnectionsCallbacksWhileARequestRuns) {
    auto pollServer = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.respond(200, "MSG:POLL:polled message");
    });
    // Created before the servlet because the servlet's handler refers to it. The servlet's address
    // is not known yet, so the URL is empty here and set below, before the first request.
    PollingChannel channel{QString()};
    // The servlet answers only once the poll's data has reached the subclass on the waiting thread.
    auto servlet = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        // Gives up after 10 s with a different text, so a poll that was not served fails the
        // comparison and does not block the test.
        const bool polled = channel.pollDataArrived.try_acquire_for(10s);
        ex.respond(200, polled ? "MSG:R:after the poll" : "MSG:R:poll starved");
    });
    channel.setServletURL(servlet->url());
    ASSERT_TRUE(channel.startPoll(pollServer->url()));
    auto response = std::make_shared<FakeMessage>();
    ASSERT_TRUE(channel.sendRequest(message(QStringLiteral("R"), "x"), response));
    EXPECT_EQ(response->text, QByteArray("after the poll"));
    // The servlet waited for the poll's data but not for its end, so the finished event may still
    // be outstanding when sendRequest returns.
    ASSERT_TRUE(test::waitUntil([&] { return channel.events.contains(QStringLiteral("finished")); }));
    // Exactly these three, in this order: callbacks of the ordinary request must not show up among
    // the poll's events.
    EXPECT_EQ(channel.events,
              (QStringList{QStringLiteral("response"), QStringLiteral("data"), QStringLiteral("finished")}));
    EXPECT_EQ(channel.polled, QByteArray("MSG:POLL:polled message"));
    // The poll does not occupy a slot, and the request has given its own back.
    EXPECT_EQ(channel.slotCount(), 0);
}
