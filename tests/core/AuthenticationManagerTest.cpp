/*
 * Checks how a client obtains a session id for a service URL, by password or by certificate, and
 * when that id is reused. Most tests ask the manager for an id, then compare it with what the
 * server knows or count the requests the server saw. One kind of server is the real one in the
 * fixture, which shows that ids are valid. The other is scripted and answers with chosen messages,
 * which shows how the manager treats bad replies and in what order it sends its steps. Certificate
 * tests build on the password fixture, so its login and password are set first and then partly
 * replaced.
 */
#include "core/AuthenticationManager.h"

#include "core/NetworkMessageBin.h"
#include "core/NetworkMessageXml.h"
#include "core/SecurityManager.h"
#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"
#include "platform/security/OpenSsl.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestRootTrust.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using namespace tavmesh;
using tavmesh::test::ServerFixture;
using tavmesh::test::TestHttpServer;
using tavmesh::test::TestPki;

namespace {

// Serves as the login name, as the name of the certificate file at the server and as the key under
// which the client stores its key pair, so the three must stay equal.
constexpr auto kCertificateUser = "carol@example.org";

// Exposes the cache and the bookkeeping of logins under way.
class Manager : public AuthenticationManager {
public:
    using AuthenticationManager::hasSessionIDForService;
    using AuthenticationManager::pendingLoginCount;
};

template <typename T> QString textOf(const T& value) {
    // Accepts a payload given either as a plain string or as an optional one, and turns an absent
    // value into a null string. The choice is made at compile time, so the branch that does not
    // fit the type is never compiled.
    if constexpr (std::is_same_v<T, std::optional<QString>>) {
        return value.value_or(QString());
    } else {
        return value;
    }
}

QString firstText(const NetworkMessage& message) {
    return textOf(message.getPayloadWithIndex(0));
}

// A scripted server's view of one request: its decoded message and its form.
struct SeenRequest {
    QString operation;
    bool binary = false;
};

// A scripted HTTPS server that decodes each request in its form and answers what the script gives
// (raw bytes, so that a script can answer anything).
class ScriptedServer {
public:
    using Script = std::function<QByteArray(const NetworkMessage& request, bool binary)>;

    explicit ScriptedServer(Script script) {
        const TestPki& pki = TestPki::shared();
        server_ = TestHttpServer::startHttps(
            [this, script](TestHttpServer::Exchange& ex) {
                const QByteArray body = QByteArray::fromStdString(ex.readBody());
                // A body that starts with these two bytes is decoded as binary and any other as
                // XML. The flag is also passed to the script, so that it can answer in the form of
                // the request.
                const bool binary = body.startsWith("\x10\x11");
                std::shared_ptr<NetworkMessage> request;
                if (binary) {
                    request = std::make_shared<NetworkMessageBin>();
                } else {
                    request = std::make_shared<NetworkMessageXml>();
                }
                request->decode(body);
                {
                    // The handler runs on the server's side while a test may read the list, hence
                    // the lock. It is released before the script runs, so a script that sleeps
                    // does not block readers, and the request is counted whatever the script
                    // answers.
                    std::lock_guard lock(mutex_);
                    seen_.append({request->msgOperation(), binary});
                }
                // The status is 200 for every answer, so a failed login in these tests comes from
                // the content of the message and not from HTTP.
                ex.respond(200, script(*request, binary).toStdString());
            },
            pki.server.certificate, pki.server.privateKey);
    }

    QString url(const QString& path) const { return server_->url(path, QStringLiteral("localhost")); }
    QList<SeenRequest> seen() const {
        // Returns a copy made under the lock, which the caller can go through while more requests
        // arrive.
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // A reply under the request's id (or another one) with the given type and values.
    static QByteArray reply(const NetworkMessage& request, bool binary, const QString& type,
                            const QStringList& values, const QString& id = QString()) {
        std::shared_ptr<NetworkMessage> message;
        if (binary) {
            message = std::make_shared<NetworkMessageBin>();
        } else {
            message = std::make_shared<NetworkMessageXml>();
        }
        // A null id, the default, means the id of the request. Giving another one simulates a
        // reply that belongs to a different request.
        message->setMsgID(id.isNull() ? request.msgID() : id);
        message->setMsgType(type);
        message->setMsgOperation(request.msgOperation());
        for (const QString& value : values) {
            message->addPayload(value);
        }
        return message->encode();
    }

private:
    mutable std::mutex mutex_;
    QList<SeenRequest> seen_;
    // Declared last and therefore destroyed first, while the mutex and the list that its handler
    // uses still exist.
    std::unique_ptr<TestHttpServer> server_;
};

void trustTestRoot() {
    // SetUp runs before each test, but the trust in the test root is for the whole process and is
    // installed a single time.
    static std::once_flag once;
    std::call_once(once, [] { test::installTestRootTrust(); });
}

class AuthenticationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestRoot();
        // The most detailed level, so that tests reading the log also see the lines that would be
        // most likely to hold a secret.
        TavLogger::getLogFor(QStringLiteral("AuthenticationManager"))
            ->setCurrentLevel(TavLogger::kLevelTrace);
        // These are the credentials the fixture's server accepts. Setting them sends nothing; the
        // login happens when an id is first asked for.
        manager.setUserLogin(QString::fromLatin1(ServerFixture::kLogin));
        manager.setUserPassword(QString::fromLatin1(ServerFixture::kPassword));
    }

    void startServer() { ASSERT_TRUE(fixture.start()); }
    QString url(const char* path) const { return fixture.httpsUrl(QString::fromLatin1(path)); }

    ServerFixture fixture;
    Manager manager;
};

TEST_F(AuthenticationManagerTest, LogsInOncePerUrlOverHttpsAndKeepsSecretsOutOfTheLog) {
    TavLogger::getLogFor(QStringLiteral("ServletConnection"))->setCurrentLevel(TavLogger::kLevelTrace);
    // Starts before the first login, so the search for secrets covers the whole exchange.
    platform::LogCapture capture;
    startServer();

    const QString repositoryUrl = url("/repository");
    const QString proxyUrl = url("/proxy");
    const QString repository = manager.getSessionIDForService(repositoryUrl);
    ASSERT_FALSE(repository.isEmpty());
    EXPECT_EQ(fixture.server().sessionUser(repository), QString("alice"));
    const QString proxy = manager.getSessionIDForService(proxyUrl);
    ASSERT_FALSE(proxy.isEmpty());
    // Ids belong to a URL, not to a user: the same login gets a second session at the second URL.
    EXPECT_NE(proxy, repository);
    EXPECT_EQ(manager.pendingLoginCount(), 0);

    // With the server gone, the cached ids are still answered, and a third URL gets none.
    const QString broker = url("/broker");
    fixture.stop();
    EXPECT_EQ(manager.getSessionIDForService(repositoryUrl), repository);
    EXPECT_EQ(manager.getSessionIDForService(proxyUrl), proxy);
    EXPECT_TRUE(manager.getSessionIDForService(broker).isNull());
    EXPECT_FALSE(manager.hasSessionIDForService(broker));
    EXPECT_TRUE(manager.getSessionIDForService(QString()).isNull());

    // Shows that the capture does receive the login's log lines. Without it, the checks below
    // would also pass on an empty log.
    EXPECT_TRUE(capture.contains(QStringLiteral("Certificate OK!")));
    for (const QString& line : capture.lines()) {
        EXPECT_FALSE(line.contains(repository)) << line.toStdString();
        EXPECT_FALSE(line.contains(proxy)) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromLatin1(ServerFixture::kPassword))) << line.toStdString();
    }
}

TEST_F(AuthenticationManagerTest, RefusedPasswordCachesNothingAndTheNextRequestLogsInAgain) {
    startServer();
    manager.setUserPassword(QStringLiteral("wrong"));
    EXPECT_TRUE(manager.getSessionIDForService(url("/repository")).isNull());
    EXPECT_FALSE(manager.hasSessionIDForService(url("/repository")));

    // Works only because the refusal left no entry behind: the new password is used by a fresh
    // login for the same URL.
    manager.setUserPassword(QString::fromLatin1(ServerFixture::kPassword));
    const QString id = manager.getSessionIDForService(url("/repository"));
    EXPECT_EQ(fixture.server().sessionUser(id), QString("alice"));
}

TEST_F(AuthenticationManagerTest, BinaryLoginAtTheStreamingServletIsCachedUnderItsUrlOnly) {
    startServer();
    const QString streaming = url("/proxySt");
    auto message = std::make_shared<NetworkMessageBin>();
    // The form of the message passed in decides the form of the login, here binary.
    const QString id = manager.getSessionIDForService(streaming, message);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(fixture.server().sessionUser(id), QString("alice"));
    // The reply was read into the caller's binary message.
    EXPECT_EQ(firstText(*message), id);
    // The cache goes by the exact URL, so a login at the streaming servlet does not count for the
    // plain proxy servlet on the same server.
    EXPECT_TRUE(manager.hasSessionIDForService(streaming));
    EXPECT_FALSE(manager.hasSessionIDForService(url("/proxy")));
}

TEST_F(AuthenticationManagerTest, SessionIdStaysValidAcrossAServerRestart) {
    startServer();
    // Keeps the port of the first start for the second one. The port is part of the URL and the
    // URL is the key of the cache, so a new port would lead to a new login and the test would no
    // longer cover the old id.
    fixture.config().httpsPort = fixture.server().httpsPort();
    fixture.config().httpPort = -1;
    const QString id = manager.getSessionIDForService(url("/broker"));
    ASSERT_FALSE(id.isEmpty());

    fixture.stop();
    startServer();
    // This id comes from the client's cache; the check after it is the one that shows the
    // restarted server still recognises it.
    EXPECT_EQ(manager.getSessionIDForService(url("/broker")), id);
    EXPECT_EQ(fixture.server().sessionUser(id), QString("alice"));
    // The restarted server still takes new logins.
    EXPECT_FALSE(manager.getSessionIDForService(url("/repository")).isEmpty());
}

TEST_F(AuthenticationManagerTest, ChangingTheLoginNameEmptiesTheCacheAndTheSameNameKeepsIt) {
    startServer();
    const QString proxy = url("/proxy");
    const QString id = manager.getSessionIDForService(proxy);
    ASSERT_FALSE(id.isEmpty());
    // From here on no login can succeed, so an id that is returned can come only from the cache.
    fixture.stop();

    // Setting the name it already has must not empty the cache, while a different name must, or
    // the new user would be given the old user's session.
    manager.setUserLogin(QString::fromLatin1(ServerFixture::kLogin));
    EXPECT_EQ(manager.getSessionIDForService(proxy), id);
    manager.setUserLogin(QStringLiteral("bob"));
    EXPECT_FALSE(manager.hasSessionIDForService(proxy));
    EXPECT_TRUE(manager.getSessionIDForService(proxy).isNull());
}

TEST_F(AuthenticationManagerTest, ConcurrentLoginsFromTwoThreadsEachGetAValidId) {
    startServer();
    // Each thread writes only its own slot, and the slots are read after all the joins, so they
    // need no lock.
    QString ids[4];
    const QString urls[4] = {url("/repository"), url("/repository"), url("/proxy"), url("/broker")};
    // Joined as Threads: race checks do not see Qt's own wait for a thread's end.
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the arrays and the manager are shared by reference.
        threads.push_back(std::make_unique<platform::Thread>(QStringLiteral("test.login%1").arg(i), [&, i] {
            ids[i] = manager.getSessionIDForService(urls[i]);
        }));
        threads.back()->start();
    }
    for (const auto& thread : threads) {
        // A login that never ends fails the test after 30 seconds instead of blocking the run.
        ASSERT_TRUE(thread->join(30s));
    }
    for (const QString& id : ids) {
        EXPECT_EQ(fixture.server().sessionUser(id), QString("alice"));
    }
    // One login per URL: the second thread for a URL finds the first one's id.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);
    EXPECT_EQ(manager.pendingLoginCount(), 0);
}

TEST_F(AuthenticationManagerTest, TwoThreadsAskingForOneUrlMakeOneLogin) {
    ScriptedServer server([](const NetworkMessage& request, bool binary) {
        // Keeps the first login open for 200 ms so that the second thread asks while it is still
        // under way. With an instant answer, the second thread might just find a cached id.
        QThread::msleep(200);
        return ScriptedServer::reply(request, binary, "MsgTypeResponse", {"the-id"});
    });
    QString ids[2];
    // Joined as Threads: race checks do not see Qt's own wait for a thread's end.
    platform::Thread first(QStringLiteral("test.first"),
                           [&] { ids[0] = manager.getSessionIDForService(server.url("/r")); });
    platform::Thread second(QStringLiteral("test.second"),
                            [&] { ids[1] = manager.getSessionIDForService(server.url("/r")); });
    first.start();
    second.start();
    ASSERT_TRUE(first.join(30s));
    ASSERT_TRUE(second.join(30s));
    EXPECT_EQ(ids[0], QString("the-id"));
    EXPECT_EQ(ids[1], QString("the-id"));
    // The equal ids prove nothing here, as the script gives the same one to everybody; the single
    // request is what shows that the threads shared a login.
    EXPECT_EQ(server.seen().size(), 1);
}

// One faulty answer to a login. A set "undecodable" replaces the whole message with other text, so
// type and values then have no effect; "otherId" sends a well-formed reply under an id the client
// did not use.
struct BadReply {
    const char* name;
    const char* type;
    QStringList values;
    bool otherId;
    bool undecodable;
};

TEST_F(AuthenticationManagerTest, BadReplyShapesFailThePasswordLogin) {
    const BadReply cases[] = {
        {"two parameters", "MsgTypeResponse", {"a", "b"}, false, false},
        {"no parameter", "MsgTypeResponse", {}, false, false},
        {"exception", "MsgTypeException", {"Invalid user or password"}, false, false},
        {"empty id", "MsgTypeResponse", {""}, false, false},
        {"another message id", "MsgTypeResponse", {"the-id"}, true, false},
        {"not a message", "MsgTypeResponse", {}, false, true},
    };
    for (const BadReply& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so the count of requests starts at zero although the manager
        // is shared by all cases.
        ScriptedServer server([&c](const NetworkMessage& request, bool binary) {
            if (c.undecodable) {
                return QByteArray("<html>no</html>");
            }
            return ScriptedServer::reply(request, binary, c.type, c.values,
                                         c.otherId ? QStringLiteral("REQID_999999") : QString());
        });
        EXPECT_TRUE(manager.getSessionIDForService(server.url("/r")).isNull());
        EXPECT_FALSE(manager.hasSessionIDForService(server.url("/r")));
        // Nothing was cached: the next request logs in again.
        EXPECT_TRUE(manager.getSessionIDForService(server.url("/r")).isNull());
        // One request for each of the two attempts: the lookup in between asks only the cache, and
        // a failed login is not repeated on its own.
        EXPECT_EQ(server.seen().size(), 2);
        // A failed login must also clear its entry among those under way, or later callers for
        // that URL could wait for a login that has ended.
        EXPECT_EQ(manager.pendingLoginCount(), 0);
    }
}

TEST_F(AuthenticationManagerTest, NoPasswordSendsNothing) {
    // This server would hand out an id to anyone who asks, so a null result means that the manager
    // itself declined to send.
    ScriptedServer server([](const NetworkMessage& request, bool binary) {
        return ScriptedServer::reply(request, binary, "MsgTypeResponse", {"the-id"});
    });
    // A null and an empty password are different values in Qt, and both have to count as no
    // password.
    for (const QString& password : {QString(), QString("")}) {
        manager.setUserPassword(password);
        EXPECT_TRUE(manager.getSessionIDForService(server.url("/r")).isNull());
    }
    EXPECT_TRUE(server.seen().isEmpty());
}

// The certificate login, with the user's certificate registered at the server and the user's key
// pair in the client's key store.
class CertificateAuthenticationTest : public AuthenticationManagerTest {
protected:
    void SetUp() override {
        // Comes first because it sets the password user's name, which is replaced further down.
        // The password it sets stays and is what a fallback login uses.
        AuthenticationManagerTest::SetUp();
        const QString folder = fixture.folder() + "/users";
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + "/" + kCertificateUser + ".pem");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(TestPki::shared().user.certificate);
        file.close();
        // Set before any test starts the server; the file in this folder is named after the login,
        // with ".pem" added.
        fixture.config().userCertificates = folder;

        security = SecurityManager::instance();
        // The key store is reached through a shared instance, so keys stored by an earlier test
        // could still be there. Without this removal, the test of the missing private key might
        // find one.
        security->deleteKeyPairFromUser(kCertificateUser);
        security->deleteCertificateFromUser(kCertificateUser);
        manager.setUserLogin(QString::fromLatin1(kCertificateUser));
        manager.setUseCertificate(true);
    }

    // Kept out of SetUp so that a test can leave the user without a key. Key pair and certificate
    // are stored separately under the same name, and both calls return 0 on success.
    void storeUserKeys() {
        const TestPki& pki = TestPki::shared();
        auto identity = security->loadKeyPairFromPKCS12Data(pki.userPkcs12, TestPki::kPkcs12Password);
        ASSERT_TRUE(identity);
        ASSERT_EQ(security->addKeyPair(identity, kCertificateUser), 0);
        ASSERT_EQ(security->addCertificate(security->loadCertificateFromPEMData(pki.user.certificate),
                                           kCertificateUser),
                  0);
    }

    std::shared_ptr<SecurityManager> security;
};

TEST_F(CertificateAuthenticationTest, LogsInWithTheUsersKeyAndNoPassword) {
    storeUserKeys();
    startServer();
    // Rules out the fallback: without a password, an id can come only from the certificate login.
    manager.setUserPassword(QString());
    const QString id = manager.getSessionIDForService(url("/repository"));
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(fixture.server().sessionUser(id), QString(kCertificateUser));
    EXPECT_EQ(manager.pendingLoginCount(), 0);
}

TEST_F(CertificateAuthenticationTest, LogsInAtTheStreamingProxyInTheBinaryForm) {
    storeUserKeys();
    startServer();
    manager.setUserPassword(QString(""));
    const QString id = manager.getSessionIDForService(url("/proxySt"), std::make_shared<NetworkMessageBin>());
    ASSERT_FALSE(id.isEmpty()) << "the challenge is read in the XML form";
    EXPECT_EQ(fixture.server().sessionUser(id), QString(kCertificateUser));
}

TEST_F(CertificateAuthenticationTest, MissingPrivateKeyFallsBackToThePasswordLogin) {
    // Lets the server accept the certificate user's name with the ordinary password, so that the
    // fallback has a login that can succeed. No keys are stored in this test.
    fixture.config().login = QString::fromLatin1(kCertificateUser);
    startServer();
    platform::LogCapture capture;
    const QString id = manager.getSessionIDForService(url("/proxy"));
    EXPECT_EQ(fixture.server().sessionUser(id), QString(kCertificateUser));
    // Shows that the certificate login was tried first and gave up for lack of a key, and that the
    // password was not simply used from the start.
    EXPECT_TRUE(capture.contains(QStringLiteral("Error getting private key for user carol@example.org")));
}

TEST_F(CertificateAuthenticationTest, NoLoginNameSendsNothing) {
    ScriptedServer server([](const NetworkMessage& request, bool binary) {
        return ScriptedServer::reply(request, binary, "MsgTypeResponse", {"the-id"});
    });
    // The password from the base fixture is still set, so the empty name alone is what stops both
    // kinds of login.
    manager.setUserLogin(QString(""));
    EXPECT_TRUE(manager.getSessionIDForService(server.url("/r")).isNull());
    EXPECT_TRUE(server.seen().isEmpty());
}

TEST_F(CertificateAuthenticationTest, RefusedAnswerFallsBackInTheCallersBinaryForm) {
    storeUserKeys();
    platform::LogCapture capture;
    // The challenge comes back in the XML form the certificate steps read; the answer is refused.
    ScriptedServer server([](const NetworkMessage& request, bool binary) {
        const QString operation = request.msgOperation();
        // Certificate login takes two requests: the first fetches a challenge, the second sends
        // the answer to it. Any other operation here is the password login, whose distinct id
        // shows which way the result came.
        if (operation == AuthenticationManager::kCertificateStartSessionLogin) {
            return ScriptedServer::reply(request, false, "MsgTypeResponse", {"challenge"});
        }
        if (operation == AuthenticationManager::kCertificateEndSessionLogin) {
            return ScriptedServer::reply(request, binary, "MsgTypeException", {"Invalid challenge response"});
        }
        return ScriptedServer::reply(request, binary, "MsgTypeResponse", {"password-id"});
    });
    EXPECT_EQ(manager.getSessionIDForService(server.url("/st"), std::make_shared<NetworkMessageBin>()),
              QString("password-id"));
    const QList<SeenRequest> seen = server.seen();
    // The order is start, end, password. The first request has the caller's binary form, the
    // answer to the challenge is XML, and the fallback has to return to the binary form because
    // the caller's message is binary.
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0].operation, QString(AuthenticationManager::kCertificateStartSessionLogin));
    EXPECT_TRUE(seen[0].binary);
    EXPECT_EQ(seen[1].operation, QString(AuthenticationManager::kCertificateEndSessionLogin));
    EXPECT_FALSE(seen[1].binary);
    EXPECT_EQ(seen[2].operation, QString(AuthenticationManager::kStartSessionLogin));
    EXPECT_TRUE(seen[2].binary);
    // The server's reason for refusing is logged even though the caller gets an id and sees no
    // failure.
    EXPECT_TRUE(capture.contains(QStringLiteral("Authentication error: Invalid challenge response")));
}

TEST_F(CertificateAuthenticationTest, VerifyChallengeAcceptsOnlyTheUsersSignatureOverThatText) {
    storeUserKeys();
    const QString text = QStringLiteral("17#challenge#https://localhost/repository");
    // What is signed is the hash of the text, not the text itself, and the check has to work the
    // same way.
    const QString signature =
        security->signString(security->hashOfString(text), security->getPrivateKeyFromUser(kCertificateUser));
    ASSERT_FALSE(signature.isEmpty());
    EXPECT_TRUE(manager.verifyChallenge(text, signature, kCertificateUser));

    // A well-formed signature over the same text, made with the root's key, so only the owner of
    // the key is wrong.
    const QString otherSignature =
        security->signString(security->hashOfString(text),
                             platform::OpenSsl::privateKeyFromPem(TestPki::shared().root.privateKey));
    // Each case changes one part of the accepted call above and leaves the rest as it was, so a
    // case that passes by mistake points to the part that is not checked.
    struct Case {
        const char* name;
        QString challenge, response, user;
    } cases[] = {
        {"other text", text + "x", signature, kCertificateUser},
        {"other key", text, otherSignature, kCertificateUser},
        {"not a signature", text, QStringLiteral("xxx"), kCertificateUser},
        {"unknown user", text, signature, QStringLiteral("dave@example.org")},
        {"empty response", text, QString(), kCertificateUser},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(manager.verifyChallenge(c.challenge, c.response, c.user)) << c.name;
    }
}

} // namespace
