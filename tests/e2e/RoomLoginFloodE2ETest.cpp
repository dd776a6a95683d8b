// A person signs in with their own certificate login while someone without a login floods the
// server with challenge requests for that person's name: the application's own client, as it
// stands, signs in and opens a room every time.
#include "server/MessageCodec.h"
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/server/ServerFixture.h"

#include <atomic>
#include <curl/curl.h>
#include <thread>
#include <vector>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

// The real client answers its challenge within a few milliseconds here, so a flood that is to take a
// challenge away from it must ask several in that time: each flooder asks back to back on one
// kept-alive connection.
constexpr int kFlooders = 2;

size_t ignoreBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Asks challenges for anna until told to stop, counting those the server handed out.
void floodChallenges(const QString& url, const QString& caFile, const std::atomic<bool>& stop,
                     std::atomic<int>& flooded) {
    auto message = server::MessageCodec::create(server::MessageForm::Xml);
    message->setMsgID(QStringLiteral("REQID_1"));
    message->setMsgType(QStringLiteral("MsgTypeRequest"));
    message->setMsgOperation(QStringLiteral("CertificateStartSessionLogin"));
    message->addPayload(QStringLiteral("anna@rooms.example.org"));
    const QByteArray body = message->encode();
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray caBytes = caFile.toUtf8();
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBytes.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignoreBody);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    while (!stop.load()) {
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
            flooded.fetch_add(1);
        }
    }
    curl_easy_cleanup(curl);
}

class RoomLoginFloodEndToEnd : public RoomEndToEnd {
protected:
    void SetUp() override {
        RoomEndToEnd::SetUp();
        usePersonalLogins();
    }
};

TEST_F(RoomLoginFloodEndToEnd, APersonSignsInEveryTimeThroughAFloodOfChallengesForTheirName) {
    // anna's first sign-in hands her certificate to the server; the flood comes after.
    Member& first = member("anna");
    ASSERT_EQ(first.waitFor("ready"), "ready");
    first.send("signin anna dev-anna");
    ASSERT_EQ(first.waitFor("signed in"), "signed in anna@rooms.example.org");
    ASSERT_EQ(first.exit(), 0);

    const QString url = QStringLiteral("https://localhost:%1/repository").arg(server_->httpsPort());
    const QString caFile = dir_.filePath(QStringLiteral("resources/") +
                                         QString::fromLatin1(server::CertificateGenerator::kRootFileName));
    std::atomic<bool> stop{false};
    std::atomic<int> flooded{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlooders; ++i) {
        flood.emplace_back([&] { floodChallenges(url, caFile, stop, flooded); });
    }
    ASSERT_TRUE(waitFor([&] { return flooded.load() > 10; }));
    constexpr int kSignIns = 3;
    for (int i = 0; i < kSignIns; ++i) {
        SCOPED_TRACE(i);
        Member& anna = member("anna");
        ASSERT_EQ(anna.waitFor("ready"), "ready");
        // The room's servlets each take a login of their own: proxy, streaming proxy, broker.
        anna.send(QStringLiteral("signin anna dev-anna\nopen lobby-%1").arg(i));
        const QString signedIn = anna.waitFor("sign");
        EXPECT_EQ(signedIn, "signed in anna@rooms.example.org");
        const QString opened = anna.waitFor("open");
        EXPECT_TRUE(opened.startsWith("opened owner ")) << opened.toStdString();
        if (opened.startsWith("opened ")) {
            EXPECT_TRUE(anna.waitForCallback("join")) << "her own announcement came back";
        }
        EXPECT_EQ(anna.exit(), 0);
    }
    stop.store(true);
    for (std::thread& flooder : flood) {
        flooder.join();
    }
    EXPECT_GT(flooded.load(), 100);
}

} // namespace
