/*
 * Runs the streaming receiver against a local HTTP server with scripted answers and checks which
 * messages and statuses reach the callback. startReceive posts the request, and the chunks of the
 * response are joined and cut into messages for receivedMessage. An exception message ends that
 * response and makes the receiver post the same request again. The wrong ends tried here stop the
 * download and are reported once through newStatus on the main thread, while a stop by the caller
 * is not reported. The server's handlers run beside the test, so records shared with them are
 * locked or atomic.
 */
#include "communication/StReceiver.h"

#include "communication/CommStatus.h"
#include "communication/MessageCallback.h"
#include "communication/MessageCallbackData.h"
#include "core/NetworkMessageBin.h"
#include "platform/net/UrlConnection.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/TestHttpServer.h"

#include <QThread>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;
using tavmesh::CommStatus;
using tavmesh::MessageCallback;
using tavmesh::MessageCallbackData;
using tavmesh::NetworkMessageBin;
using tavmesh::StReceiver;
using tavmesh::test::TestHttpServer;
using tavmesh::test::waitUntil;

namespace {

// What the plug-in would be told, and on which thread.
struct RecordingCallback : MessageCallback {
    // Guards the three lists. received() and reported() return copies made under it, so a test can
    // poll them while callbacks still come in.
    std::mutex mutex;
    QStringList ids;
    QList<int> statuses;
    QList<QThread*> statusThreads;
    bool newStatus(std::optional<int> status) override {
        std::lock_guard lock(mutex);
        // A missing status is recorded as 0, so that such a call still adds an entry and cannot
        // pass unnoticed.
        statuses.append(status.value_or(0));
        statusThreads.append(QThread::currentThread());
        return true;
    }
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override {
        const auto message = NetworkMessageBin::create(data->msgData());
        std::lock_guard lock(mutex);
        // A message that does not decode is listed as "?", so it shows up as a wrong id instead of
        // being left out.
        ids.append(message ? message->msgID() : QStringLiteral("?"));
        return true;
    }
    QStringList received() {
        std::lock_guard lock(mutex);
        return ids;
    }
    QList<int> reported() {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

// Builds the four-byte length and the message as one std::string, the form in which the scripts
// write chunks. The conversion goes by size, so the zero bytes in the length are kept.
std::string frame(const QString& id, const char* type = tavmesh::kMsgTypeRequest) {
    NetworkMessageBin m;
    m.setMsgID(id);
    m.setMsgType(QString::fromLatin1(type));
    m.setMsgOperation(QStringLiteral("SendData"));
    m.addPayloadRaw(QByteArray(172, 'v'), QStringLiteral("contentMsgStr"));
    const QByteArray bytes = m.encode();
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(bytes.size()), out.data());
    return (out + bytes).toStdString();
}

// A streaming proxy whose every response is the script's for that post (one per post, in order;
// the last repeats); it records the bodies posted.
struct ScriptedProxy {
    using Script = std::function<void(TestHttpServer::Exchange&, int post)>;
    std::mutex mutex;
    std::vector<std::string> bodies;
    // Counts the posts and numbers them for the script. It is atomic because tests read it without
    // the mutex.
    std::atomic<int> posts{0};
    // Declared last and so destroyed first, while the mutex and the bodies that its handler uses
    // still exist.
    std::unique_ptr<TestHttpServer> server;

    explicit ScriptedProxy(Script script) {
        server = TestHttpServer::startHttp([this, script](TestHttpServer::Exchange& ex) {
            const std::string body = ex.readBody();
            {
                std::lock_guard lock(mutex);
                bodies.push_back(body);
            }
            // Called after the lock is released, because a script may pause for a minute and would
            // otherwise hold up the next post and a test reading the bodies. fetch_add gives the
            // value before the increment, so the first post is number 0.
            script(ex, posts.fetch_add(1));
        });
    }
    QString url() const { return server->url(QStringLiteral("/proxySt")); }
};

const QByteArray kRequest = "the encoded GetServiceMessageSt";

} // namespace

TEST(StReceiverTest, MessagesCutAcrossPiecesArriveWholeAndARenewalPostsTheSameRequest) {
    ScriptedProxy proxy([](TestHttpServer::Exchange& ex, int post) {
        ex.beginChunked(200);
        if (post == 0) {
            const std::string two = frame(QStringLiteral("1")) + frame(QStringLiteral("2"));
            // Split inside the length of the second frame, then inside its bytes.
            const size_t cut = frame(QStringLiteral("1")).size() + 2;
            ex.writeChunk(two.substr(0, cut));
            ex.pause(20ms);
            ex.writeChunk(two.substr(cut, 30));
            ex.pause(20ms);
            ex.writeChunk(two.substr(cut + 30));
            // The renewal: nothing after it counts.
            ex.writeChunk(frame(QStringLiteral("R"), tavmesh::kMsgTypeException) + frame(QStringLiteral("lost")));
        } else {
            ex.writeChunk(frame(QStringLiteral("3")));
            // Holds the second response open, because its end without a renewal would count as a
            // failure and add a status.
            ex.pause(std::chrono::milliseconds(60000));
        }
        ex.endChunked();
    });
    auto callback = std::make_shared<RecordingCallback>();
    auto receiver = StReceiver::create();
    receiver->startReceive(proxy.url(), kRequest, callback);
    ASSERT_TRUE(waitUntil([&] { return callback->received().size() == 3; }));
    EXPECT_EQ(callback->received(), (QStringList{"1", "2", "3"}));
    // A renewal is part of normal running, so the callback hears of no status.
    EXPECT_TRUE(callback->reported().isEmpty());
    {
        std::lock_guard lock(proxy.mutex);
        ASSERT_EQ(proxy.bodies.size(), 2u);
        EXPECT_EQ(proxy.bodies[0], kRequest.toStdString());
        EXPECT_EQ(proxy.bodies[1], kRequest.toStdString());
    }
    // A stop tells nobody, and nothing comes after it.
    receiver->stopReceiveWithStatus(QStringLiteral("Closed"));
    EXPECT_FALSE(receiver->isReceiving());
    // The condition is never true, so this just lets events run for 100 ms, in which a late status
    // would show up.
    waitUntil([] { return false; }, 100ms);
    EXPECT_TRUE(callback->reported().isEmpty());
    proxy.server->stop();
}

TEST(StReceiverTest, EveryWrongEndFailsTheDownloadOnceOnTheMainThread) {
    struct Case {
        const char* name;
        std::function<void(TestHttpServer::Exchange&)> answer;
        // How many messages must have reached the callback before the failure. Frames that were
        // whole before the break still count.
        int delivered;
    };
    const std::vector<Case> cases = {
        {"a response that ends without a renewal",
         [](TestHttpServer::Exchange& ex) {
             ex.beginChunked(200);
             ex.writeChunk(frame(QStringLiteral("1")));
             ex.endChunked();
         },
         1},
        {"a refused response", [](TestHttpServer::Exchange& ex) { ex.respond(300, ""); }, 0},
        {"a frame that does not decode",
         [](TestHttpServer::Exchange& ex) {
             ex.beginChunked(200);
             // The explicit size of 9 is needed because the text starts with zero bytes, where a C
             // string would end. It makes a complete frame, length 5 and then "hello", whose body
             // is no message.
             ex.writeChunk(std::string("\0\0\0\5hello", 9));
             // The response stays open, so the failure has to come from the frame and not from the
             // response's end.
             ex.pause(std::chrono::milliseconds(60000));
         },
         0},
        {"a frame longer than the limit",
         [](TestHttpServer::Exchange& ex) {
             ex.beginChunked(200);
             // The four bytes are the length 500001, and no body follows. Message 1 in the same
             // chunk is still delivered.
             ex.writeChunk(frame(QStringLiteral("1")) + std::string("\0\x07\xA1\x21", 4));
             ex.pause(std::chrono::milliseconds(60000));
         },
         1},
        {"a dropped connection",
         [](TestHttpServer::Exchange& ex) {
             ex.beginChunked(200);
             ex.writeChunk("\0\0");
             ex.closeConnection();
         },
         0},
    };
    for (const Case& c : cases) {
        ScriptedProxy proxy([&c](TestHttpServer::Exchange& ex, int) { c.answer(ex); });
        auto callback = std::make_shared<RecordingCallback>();
        auto receiver = StReceiver::create();
        receiver->startReceive(proxy.url(), kRequest, callback);
        ASSERT_TRUE(waitUntil([&] { return !callback->reported().isEmpty(); })) << c.name;
        // Time for a second status to arrive. The comparison with a list of one entry then proves
        // that the failure was told once.
        waitUntil([] { return false; }, 100ms);
        EXPECT_EQ(callback->reported(), QList<int>{CommStatus::kStreamEnded}) << c.name;
        EXPECT_EQ(callback->statusThreads.first(), QThread::currentThread()) << c.name;
        EXPECT_EQ(callback->received().size(), c.delivered) << c.name;
        // One post shows that a failed download is not retried, unlike one ended by a renewal.
        EXPECT_EQ(proxy.posts.load(), 1) << c.name;
        // A failed receiver does nothing more.
        receiver->stopReceiveWithStatus(QString());
        proxy.server->stop();
    }
}

TEST(StReceiverTest, OnlyA2xxResponseKeepsTheDownloadGoing) {
    // The proxy sends no response while the test runs, so the statuses passed in by hand below are
    // the ones the receiver sees.
    ScriptedProxy proxy([](TestHttpServer::Exchange& ex, int) { ex.pause(std::chrono::milliseconds(60000)); });
    // The pairs sit on both sides of the range's edges: 199 and 200, 299 and 300.
    for (const auto& [status, going] : {std::pair{200, true}, std::pair{299, true}, std::pair{300, false},
                                        std::pair{199, false}}) {
        auto callback = std::make_shared<RecordingCallback>();
        auto receiver = StReceiver::create();
        receiver->startReceive(proxy.url(), kRequest, callback);
        // Must hold before the next line, which dereferences the connection.
        ASSERT_TRUE(receiver->connection());
        receiver->connectionDidReceiveResponse(*receiver->connection(), status, true);
        EXPECT_EQ(receiver->isReceiving(), going) << status;
        receiver->stopReceiveWithStatus(QString());
    }
    proxy.server->stop();
}
