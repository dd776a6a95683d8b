// The logins of a real server on loopback under attack: a flood of challenges for a person's name,
// an answer made for another server, and password guesses.
#include "platform/security/OpenSsl.h"
#include "server/login/LoginService.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "tests/server/ClientRsa.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/TestPki.h"

#include <QThread>
#include <atomic>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <thread>

namespace tavmesh::test {
namespace {

using server::LoginService;
using server::MessageValues;

// Values keep their order as payloads, and the order is part of each request: a start request
// carries the name, an end request the signed text and then its signature.
std::shared_ptr<NetworkMessage> request(const char* operation, const QStringList& values) {
    auto message = server::MessageCodec::create(server::MessageForm::Xml);
    message->setMsgID(QStringLiteral("REQID_9"));
    message->setMsgType(QStringLiteral("MsgTypeRequest"));
    message->setMsgOperation(QString::fromLatin1(operation));
    for (const QString& value : values) {
        message->addPayload(value);
    }
    return message;
}

// A libcurl write callback. It must return the full byte count it was given, since any other
// number makes libcurl fail the transfer; it may run several times for one reply, so it appends.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<QByteArray*>(target)->append(data, qsizetype(size * count));
    return size * count;
}

// How a message is posted: from a source address of its own (any address of 127/8 reaches the
// server on 127.0.0.1), and under a Host header of its own.
struct Via {
    // Null leaves the choice of source address to the system.
    const char* source = nullptr;
    QString host;
};

// The reply to the message; null when nothing decodes.
std::shared_ptr<NetworkMessage> exchangeVia(const Via& via, const QString& url, NetworkMessage& message) {
    // The body stays in a local until the transfer is over, because CURLOPT_POSTFIELDS keeps the
    // pointer and does not copy the bytes.
    const QByteArray body = message.encode();
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray hostHeader = "Host: " + via.host.toUtf8();
    QByteArray replyBody;
    CURL* curl = curl_easy_init();
    // Without a host the list stays null, and libcurl writes the Host header from the URL.
    curl_slist* headers = via.host.isEmpty() ? nullptr : curl_slist_append(nullptr, hostHeader.constData());
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    if (via.source) {
        curl_easy_setopt(curl, CURLOPT_INTERFACE, via.source);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    // The size is given explicitly, as libcurl would otherwise measure the body with strlen and
    // stop at a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &replyBody);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // Keeps a proxy set in the environment out of the way; through one, the server would see the
    // proxy's address instead of the chosen source.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    long status = 0;
    const bool transferred = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Freed only now, since libcurl uses the header list during the transfer without copying it.
    curl_slist_free_all(headers);
    // A failed transfer and any status but 200 both give null, which outcome() turns into "(no
    // reply)", so neither can pass for a refusal with a reason.
    return transferred && status == 200 ? server::MessageCodec::decode(replyBody) : nullptr;
}

// "ok" and the value of a good reply, else the reason of the refusal.
QString outcome(const std::shared_ptr<NetworkMessage>& reply) {
    if (!reply) {
        return QStringLiteral("(no reply)");
    }
    const QString value = MessageValues::at(*reply, 0);
    return reply->msgType() == QLatin1String("MsgTypeResponse") ? QStringLiteral("ok ") + value : value;
}

class LoginDefencesTest : public ::testing::Test {
protected:
    // The certificate user is written to the configuration before the server starts with it. The
    // key is the private half the tests sign and decrypt with as that user.
    void SetUp() override {
        ASSERT_TRUE(TwoUsers::addCertificateUser(fixture.config()));
        ASSERT_TRUE(fixture.start());
        key = platform::OpenSsl::privateKeyFromPem(TestPki::shared().user.privateKey);
        ASSERT_TRUE(key);
    }

    // Empty when the request is refused or gets no reply. It touches no member, so the flood
    // thread can call it while the test's own thread does the same.
    QString challengeAt(const QString& url) {
        const auto reply =
            ServerFixture::exchange(url, *request("CertificateStartSessionLogin", {TwoUsers::kCertificateUser}));
        return reply && reply->msgType() == QLatin1String("MsgTypeResponse") ? MessageValues::at(*reply, 0)
                                                                             : QString();
    }
    // The answer to a challenge, naming the service, posted to the URL.
    std::shared_ptr<NetworkMessage> answerAt(const QString& url, const QString& challenge, const QString& service) {
        // The service named in the signed text is independent of the URL posted to, which lets a
        // test make the two disagree. Both values go into one arg() call, so a percent sign in the
        // challenge is not taken for a placeholder.
        const QString text = QStringLiteral("-7#%1#%2").arg(challenge, service);
        return ServerFixture::exchange(url, *request("CertificateEndSessionLogin", {text, ClientRsa::sign(text, key)}));
    }
    QString passwordLoginFrom(const char* source, const QString& password) {
        const auto message = ServerFixture::loginRequest(false, QString::fromLatin1(ServerFixture::kLogin), password);
        return outcome(exchangeVia({source, {}}, fixture.httpUrl("/repository"), *message));
    }

    ServerFixture fixture;
    platform::EvpPkey key;
};

// Ten certificate logins run while another thread keeps asking for challenges in the same name. A
// login fails here if a later challenge for the name displaces the one being signed.
TEST_F(LoginDefencesTest, AFloodOfChallengesForANameNeverTakesTheOneItsPersonAnswers) {
    const QString url = fixture.httpUrl("/repository");
    std::atomic<bool> stop{false};
    std::atomic<int> flooded{0};
    // About 100 challenge requests a second for the person's name, by someone without a login.
    std::thread flood([&] {
        // The pause comes on top of each round trip, so 100 requests a second is the upper bound.
        while (!stop.load()) {
            if (!challengeAt(url).isEmpty()) {
                flooded.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The logins start only once the flood is known to be getting challenges, so that the first of
    // them is already under attack.
    ASSERT_TRUE(waitFor([&] { return flooded.load() > 10; }));
    int signedIn = 0;
    constexpr int kLogins = 10;
    for (int i = 0; i < kLogins; ++i) {
        const QString challenge = challengeAt(url);
        // The person's device takes its time to sign.
        QThread::msleep(100);
        const auto reply = answerAt(url, challenge, url);
        // A good reply is not enough: its value must decrypt with the person's key to a session
        // the server holds for that very user.
        if (reply && reply->msgType() == QLatin1String("MsgTypeResponse") &&
            fixture.server().sessionUser(ClientRsa::decrypt(MessageValues::at(*reply, 0), key)) ==
                QString::fromLatin1(TwoUsers::kCertificateUser)) {
            ++signedIn;
        }
    }
    // The thread uses the locals above by reference, so it is joined before they go and before its
    // count is judged.
    stop.store(true);
    flood.join();
    EXPECT_EQ(signedIn, kLogins);
    // Ten pauses of 100 ms make the logins last at least a second, time for up to about 100 flood
    // requests; more than 50 shows that the flood went on throughout.
    EXPECT_GT(flooded.load(), 50);
}

// The challenge is always fetched at the repository. An answer counts only if it is posted there
// and names that same URL, so each case breaks one or both of these.
TEST_F(LoginDefencesTest, AnAnswerForAnotherServiceThanItsChallengesIsRefused) {
    const QString repository = fixture.httpUrl("/repository");
    // The foreign names use the server's real port, so only the host name differs.
    const QString port = QString::number(fixture.server().httpPort());
    const struct {
        const char* what;
        QString postedTo;
        QString named;
    } cases[] = {
        {"another server", repository, "http://rooms.example.net:" + port + "/repository"},
        {"another servlet named", repository, fixture.httpUrl("/broker")},
        {"the servlet over HTTPS", repository, fixture.httpsUrl("/repository")},
        {"answered at another servlet, naming it", fixture.httpUrl("/broker"), fixture.httpUrl("/broker")},
        {"answered at another servlet, naming the challenge's", fixture.httpUrl("/broker"), repository},
        {"no service", repository, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString challenge = challengeAt(repository);
        // With an empty challenge the refusal below could come about for the wrong reason.
        ASSERT_FALSE(challenge.isEmpty());
        EXPECT_EQ(outcome(answerAt(c.postedTo, challenge, c.named)),
                  QString::fromLatin1(LoginService::kReasonBadChallenge));
        // Refused answers do not spend the challenge: its person may still answer it.
        EXPECT_TRUE(outcome(answerAt(repository, challenge, repository)).startsWith("ok "));
    }
    // A server relaying her login to this one asks under its own name, for her to sign that name.
    const Via relayed{nullptr, "rooms.example.net:" + port};
    const QString relayedUrl = "http://rooms.example.net:" + port + "/repository";
    EXPECT_EQ(outcome(exchangeVia(relayed, repository,
                                  *request("CertificateStartSessionLogin", {TwoUsers::kCertificateUser}))),
              QString::fromLatin1(LoginService::kReasonUnknownService));
    // The challenge is genuine, and the signed name agrees with the Host header. The refusal shows
    // that agreement between those two is not sufficient.
    const QString text = "-7#" + challengeAt(repository) + "#" + relayedUrl;
    EXPECT_EQ(outcome(exchangeVia(relayed, repository,
                                  *request("CertificateEndSessionLogin", {text, ClientRsa::sign(text, key)}))),
              QString::fromLatin1(LoginService::kReasonBadChallenge));
    // Each servlet over either scheme, as the client names it.
    for (const QString& url : {fixture.httpUrl("/broker"), fixture.httpsUrl("/proxy"), fixture.httpUrl("/proxySt")}) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_FALSE(TwoUsers::certificateLogin(url, fixture.caFile()).isEmpty());
    }
}

// Twenty wrong passwords come from one loopback address, then the right one from that address and
// from a second.
TEST_F(LoginDefencesTest, PasswordGuessesAreHeldBackWhileTheRightPasswordFromAnotherAddressWorks) {
    QStringList refusals;
    for (int i = 0; i < 20; ++i) {
        refusals << passwordLoginFrom("127.0.0.1", QStringLiteral("guess-%1").arg(i));
    }
    // Only the first and last refusals are checked, so the test holds wherever between them the
    // limit lies.
    EXPECT_EQ(refusals.first(), QString::fromLatin1(LoginService::kReasonBadLogin));
    EXPECT_EQ(refusals.last(), QString::fromLatin1(LoginService::kReasonTooManyAttempts));
    EXPECT_EQ(passwordLoginFrom("127.0.0.1", QString::fromLatin1(ServerFixture::kPassword)),
              QString::fromLatin1(LoginService::kReasonTooManyAttempts))
        << "the guessing address is held back, even with the right password";
    const QString other = passwordLoginFrom("127.0.0.2", QString::fromLatin1(ServerFixture::kPassword));
    ASSERT_TRUE(other.startsWith("ok ")) << other.toStdString();
    // Skips the three characters "ok " that outcome() puts before the value. Unlike in the
    // certificate login, the value is used as it comes, without decryption.
    EXPECT_EQ(fixture.server().sessionUser(other.mid(3)), QString::fromLatin1(ServerFixture::kLogin));
}

} // namespace
} // namespace tavmesh::test
