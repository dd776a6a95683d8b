#include "server/repository/RepositoryService.h"

#include "core/Tavmesh.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/NetDiscoveryRemote.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/MessageValues.h"
#include "tests/server/RawClient.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/FakeAuthentication.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestRootTrust.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::MemoryRepositoryStore;
using server::MessageValues;
using server::RepositoryService;

std::shared_ptr<ResourceDescription> room(const QString& uid, const QString& name, qint32 version = 0) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(QStringLiteral("tav://owner"));
    description->setVersion(version);
    description->addParam(ResourceParam::create(QStringLiteral("member"), QStringLiteral("tav://owner")),
                          false);
    return description;
}

std::shared_ptr<ResourceDescription> named(const QString& pattern) {
    auto request = ResourceDescription::create();
    request->setResName(pattern);
    return request;
}

QStringList uids(const std::optional<ResourceDescriptionList>& list) {
    QStringList out;
    for (const auto& description : list.value_or(ResourceDescriptionList())) {
        out << description->uid() + QLatin1Char('@') + QString::number(description->version());
    }
    return out;
}

// tavmesh-server with the repository on a clock of the test, reached over HTTPS by the client.
class RepositoryServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installTestRootTrust(); }

    void SetUp() override {
        ASSERT_TRUE(TwoUsers::addCertificateUser(fixture.config()));
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        store = std::make_shared<MemoryRepositoryStore>([this] { return now.load(); });
        RepositoryService::Options options;
        options.addresses =
            std::make_shared<server::AddressAuthority>(server::AddressAuthority::settingsFor(fixture.config()));
        RepositoryService::install(std::make_shared<RepositoryService>(store, options), *server->repository());
        ASSERT_TRUE(server->start());
        url = QStringLiteral("https://localhost:%1/repository").arg(server->httpsPort());
        sessionId = login();
        ASSERT_FALSE(sessionId.isEmpty());
        if (fakeLogin) {
            // The clients' session ids are the fixture's own, so that a test can change them.
            FakeAuthentication::install([this](const QString&) { return sessionId; });
            remote.setRemoteRepositoryURL(url);
        }
    }

    QString login() {
        auto request = ServerFixture::loginRequest(false, ServerFixture::kLogin, ServerFixture::kPassword);
        auto reply = ServerFixture::exchange(url, *request, fixture.caFile());
        return reply ? MessageValues::at(*reply, 0) : QString();
    }

    // A raw request with the session id first; the reply's type, or "" when nothing came back.
    QString raw(const QString& operation, const QList<std::pair<QString, QString>>& params,
                const QString& session) {
        auto request = server::MessageCodec::create(server::MessageForm::Xml);
        request->setMsgID(QStringLiteral("REQID_1"));
        request->setMsgType(QStringLiteral("MsgTypeRequest"));
        request->setMsgOperation(operation);
        request->addPayload(session);
        for (const auto& [key, value] : params) {
            request->addPayload(value, key);
        }
        auto reply = ServerFixture::exchange(url, *request, fixture.caFile());
        return reply ? reply->msgType() : QString("");
    }

    // The same servlet without TLS, for the test's own logins.
    QString plainUrl() const { return QStringLiteral("http://127.0.0.1:%1/repository").arg(server->httpPort()); }

    void advance(std::chrono::milliseconds by) { now.store(now.load() + by); }

    ServerFixture fixture;
    std::unique_ptr<server::TavmeshServer> server;
    std::atomic<MemoryRepositoryStore::TimePoint> now{MemoryRepositoryStore::TimePoint(1h)};
    std::shared_ptr<MemoryRepositoryStore> store;
    QString url;
    QString sessionId;
    bool fakeLogin = true;
    NetDiscoveryRemote remote;
    const ResourceDescriptionList all{named({})};
};

TEST_F(RepositoryServiceTest, EachOperation) {
    EXPECT_EQ(remote.registerInStore("UserStore", room("r1", "lobby"), 120, false), QStringLiteral("r1"));
    EXPECT_EQ(remote.registerInStore("UserStore", room("r2", "kitchen"), 120, false), QStringLiteral("r2"));
    EXPECT_EQ(remote.registerInStore("NamingStore", room("n1", "address"), 60, false), QStringLiteral("n1"));

    const auto found = remote.discoverInStore("UserStore", all);
    ASSERT_TRUE(found);
    ASSERT_EQ(uids(found), (QStringList{"r1@0", "r2@0"}));
    // What comes back reads as what was registered.
    EXPECT_TRUE(found->at(0)->isEqual(*room("r1", "lobby")));
    EXPECT_EQ(found->at(0)->owner(), QStringLiteral("tav://owner"));

    EXPECT_TRUE(remote.unregisterInStore("UserStore", "r1"));
    EXPECT_FALSE(remote.unregisterInStore("UserStore", "r1")) << "nothing left to remove";
    EXPECT_FALSE(remote.unregisterInStore("UserStore", "n1")) << "another store's uid";
    EXPECT_TRUE(remote.unregisterAllResourcesInStore("UserStore"));
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), QStringList());
    EXPECT_EQ(uids(remote.discoverInStore("NamingStore", all)), QStringList{"n1@0"});
}

// With the middleware's own authentication manager in the facade.
class RepositoryServiceLoginTest : public RepositoryServiceTest {
protected:
    void SetUp() override {
        fakeLogin = false;
        RepositoryServiceTest::SetUp();
    }
};

// A client logs in through the middleware's authentication manager, with the login and
// password the middleware was started with.
TEST_F(RepositoryServiceLoginTest, ClientsUseTheMiddlewareLogin) {
    ASSERT_TRUE(Tavmesh::instance()->startWithLogin(
        QString::fromLatin1(ServerFixture::kLogin), QString::fromLatin1(ServerFixture::kPassword),
        QStringLiteral("device-1"), QStringLiteral("https://localhost:1/proxy"), url, QString(), 2, 2,
        nullptr));
    NetDiscoveryRemote first;
    first.setRemoteRepositoryURL(url);
    EXPECT_EQ(first.registerInStore("UserStore", room("r1", "lobby"), 120, false), QStringLiteral("r1"));
    NetDiscoveryRemote second;
    second.setRemoteRepositoryURL(url);
    EXPECT_EQ(uids(second.discoverInStore("UserStore", all)), QStringList{"r1@0"});
}

TEST_F(RepositoryServiceTest, VersionRuleOfUpdates) {
    ASSERT_FALSE(remote.registerInStore("UserStore", room("r", "lobby", 1), 120, false).isNull());
    EXPECT_FALSE(remote.registerInStore("UserStore", room("r", "lobby", 2), 120, true).isNull());
    EXPECT_TRUE(remote.registerInStore("UserStore", room("r", "lobby", 2), 120, true).isNull());
    EXPECT_TRUE(remote.registerInStore("UserStore", room("r", "lobby", 1), 120, true).isNull());
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), QStringList{"r@2"});
    // A retried update one higher overtakes; a plain registration replaces whatever is held.
    EXPECT_FALSE(remote.registerInStore("UserStore", room("r", "lobby", 3), 120, true).isNull());
    EXPECT_FALSE(remote.registerInStore("UserStore", room("r", "lobby", 0), 120, false).isNull());
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), QStringList{"r@0"});
}

TEST_F(RepositoryServiceTest, ExpiryAndStoreOrder) {
    remote.registerInStore("UserStore", room("a", "one"), 10, false);
    remote.registerInStore("UserStore", room("b", "two"), 100, false);
    remote.registerInStore("UserStore", room("c", "three"), 100, false);
    advance(5s);
    // Renewing "a" restarts its lease and moves it last: the application takes the last answer.
    remote.registerInStore("UserStore", room("a", "one", 1), 10, false);
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), (QStringList{"b@0", "c@0", "a@1"}));
    advance(10s);
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)).size(), 3) << "alive through the whole lease";
    advance(1s);
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), (QStringList{"b@0", "c@0"}));
    advance(100s);
    const auto none = remote.discoverInStore("UserStore", all);
    ASSERT_TRUE(none) << "no match is an empty answer, not a failure";
    EXPECT_TRUE(none->isEmpty());
}

TEST_F(RepositoryServiceTest, DiscoveryWithSeveralTemplates) {
    for (const char* name : {"alpha", "beta", "alpine", "gamma"}) {
        remote.registerInStore("UserStore", room(QString::fromLatin1(name).left(3), name), 120, false);
    }
    const ResourceDescriptionList templates{named("gamma"), named("*alp"), named("alpine"), named("delta")};
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", templates)), (QStringList{"alp@0", "gam@0"}))
        << "alpha and alpine share a uid: the later registration replaced the earlier";
    remote.registerInStore("UserStore", room("bet2", "beta"), 120, false);
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", {named("beta"), named("*et")})),
              (QStringList{"bet@0", "bet2@0"}));
}

TEST_F(RepositoryServiceTest, RefusedSessions) {
    ASSERT_FALSE(remote.registerInStore("UserStore", room("r", "lobby"), 120, false).isNull());
    const QString good = sessionId;
    // The XML reader trims texts: an id with blanks around it is still not the id handed out.
    for (const QString& bad : {QStringLiteral("forged"), good + QStringLiteral("x"), QString(""), good + ' ',
                               ' ' + good, "\n" + good + "\n", good + '\t'}) {
        SCOPED_TRACE(bad.toStdString());
        sessionId = bad;
        EXPECT_TRUE(remote.registerInStore("UserStore", room("s", "lobby"), 120, false).isNull());
        EXPECT_FALSE(remote.discoverInStore("UserStore", all));
        EXPECT_FALSE(remote.unregisterInStore("UserStore", "r"));
        EXPECT_FALSE(remote.unregisterAllResourcesInStore("UserStore"));
        EXPECT_EQ(raw("Discover", {{"storeID", "UserStore"}}, bad), QStringLiteral("MsgTypeException"));
    }
    sessionId = good;
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), QStringList{"r@0"}) << "nothing was changed";
}

// Two logins on one server: neither replaces nor removes what the other registered, and each
// client reads the refusal as a failure; what the other did is left as it was.
TEST_F(RepositoryServiceTest, OnlyTheRegistrantReplacesOrRemovesAnEntry) {
    const QString password = sessionId;
    const QString certificate = TwoUsers::certificateLogin(plainUrl());
    ASSERT_FALSE(certificate.isEmpty());
    ASSERT_EQ(remote.registerInStore("UserStore", room("room", "lobby", 1), 120, true), QStringLiteral("room"));
    sessionId = certificate;
    ASSERT_EQ(remote.registerInStore("UserStore", room("mine", "hall"), 120, false), QStringLiteral("mine"));
    EXPECT_TRUE(remote.registerInStore("UserStore", room("room", "taken", 7), 120, false).isNull());
    EXPECT_TRUE(remote.registerInStore("UserStore", room("room", "taken", 7), 120, true).isNull());
    EXPECT_FALSE(remote.unregisterInStore("UserStore", "room"));
    EXPECT_TRUE(remote.unregisterAllResourcesInStore("UserStore"));
    const QString descr = DiscoveryUtils::resourceToXmlString(*room("room", "taken", 8));
    EXPECT_EQ(raw("Register", {{{}, descr}, {{}, "120"}, {"storeID", "UserStore"}}, certificate),
              QStringLiteral("MsgTypeException"));

    sessionId = password;
    EXPECT_EQ(uids(remote.discoverInStore("UserStore", all)), QStringList{"room@1"});
    EXPECT_EQ(remote.discoverInStore("UserStore", all)->at(0)->resName(), QStringLiteral("lobby"));
    EXPECT_FALSE(remote.unregisterInStore("UserStore", "mine")) << "already gone with its registrant's";
    EXPECT_EQ(remote.registerInStore("UserStore", room("room", "lobby", 2), 120, true), QStringLiteral("room"));
    EXPECT_TRUE(remote.unregisterInStore("UserStore", "room"));
    // A uid its registrant let go stays the registrant's a while.
    sessionId = certificate;
    EXPECT_TRUE(remote.registerInStore("UserStore", room("room", "hall"), 120, false).isNull());
    sessionId = password;
    EXPECT_EQ(remote.registerInStore("UserStore", room("room", "lobby", 3), 120, true),
              QStringLiteral("room"));
}

// A login registers no description whose owner is a member address of another person (user parts
// compared as logins are, exactly); the shared password login, whose users all name themselves,
// may name a person who has no login of their own.
TEST_F(RepositoryServiceTest, AnOwnerAddressNamingAnotherUserIsRefused) {
    const auto owned = [](const QString& uid, const QString& owner) {
        auto description = room(uid, "lobby");
        description->setOwner(owner);
        return description;
    };
    const QString carol = QStringLiteral("tavurl://dev1:carol@example.org/sondrel/lobby/localReceiver/");
    const QString dave = QStringLiteral("tavurl://dev2:dave@example.org/sondrel/lobby/localReceiver/");
    EXPECT_FALSE(remote.registerInStore("UserStore", owned("p1", dave), 120, false).isNull()) << "shared login";
    sessionId = TwoUsers::certificateLogin(plainUrl());
    ASSERT_FALSE(sessionId.isEmpty());
    struct Case {
        QString owner;
        bool stored;
    };
    const Case cases[] = {
        {carol, true},
        {QStringLiteral("tavurl://dev1:CAROL@Example.org/sondrel/lobby/localReceiver/"), false},
        {dave, false},
        {QStringLiteral("tavurl://dev2:*/sondrel/lobby/localReceiver/"), true},
        {QStringLiteral("tav://owner"), true},
        {QString(), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner.toStdString());
        const QString uid = QStringLiteral("c%1").arg(++n);
        EXPECT_EQ(!remote.registerInStore("UserStore", owned(uid, c.owner), 120, false).isNull(), c.stored);
    }
    EXPECT_EQ(store->count("UserStore"), 1 + 4);
}

TEST_F(RepositoryServiceTest, MalformedRequestsAreRefused) {
    const QString descr = DiscoveryUtils::resourceToXmlString(*room("r", "lobby"));
    const QString noUid = DiscoveryUtils::resourceToXmlString(*room({}, "lobby"));
    const QString huge = DiscoveryUtils::resourceToXmlString(*room("r", QString(70000, QLatin1Char('x'))));
    const std::pair<QString, QString> storeId{"storeID", "UserStore"};
    const std::pair<QString, QString> check{"checkVersion", "false"};
    QList<std::pair<QString, QString>> manyTemplates{storeId};
    for (int i = 0; i <= RepositoryService::kMaxTemplates; ++i) {
        manyTemplates.append({QString(), DiscoveryUtils::resourceToXmlString(*named({}))});
    }
    struct Case {
        const char* what;
        QString operation;
        QList<std::pair<QString, QString>> params;
        const char* type;
    };
    const QList<Case> cases{
        {"good registration", "Register", {{{}, descr}, {{}, "120"}, check, storeId}, "MsgTypeResponse"},
        {"no store id", "Register", {{{}, descr}, {{}, "120"}, check}, "MsgTypeException"},
        {"store id too long",
         "Register",
         {{{}, descr}, {{}, "120"}, check, {"storeID", QString(300, 'S')}},
         "MsgTypeException"},
        {"not a description",
         "Register",
         {{{}, "<nothing/>"}, {{}, "120"}, check, storeId},
         "MsgTypeException"},
        {"no uid", "Register", {{{}, noUid}, {{}, "120"}, check, storeId}, "MsgTypeException"},
        {"description too long", "Register", {{{}, huge}, {{}, "120"}, check, storeId}, "MsgTypeException"},
        {"negative time-out", "Register", {{{}, descr}, {{}, "-1"}, check, storeId}, "MsgTypeException"},
        {"time-out too long", "Register", {{{}, descr}, {{}, "86401"}, check, storeId}, "MsgTypeException"},
        {"time-out not a number", "Register", {{{}, descr}, {{}, "12s"}, check, storeId}, "MsgTypeException"},
        {"templates at the limit", "Discover", manyTemplates.mid(0, RepositoryService::kMaxTemplates + 1),
         "MsgTypeResponse"},
        {"too many templates", "Discover", manyTemplates, "MsgTypeException"},
        {"bad template", "Discover", {storeId, {{}, "<ResDescr>"}}, "MsgTypeException"},
        {"no uid to remove", "UnregisterSingle", {storeId}, "MsgTypeException"},
        {"unknown operation", "Forget", {storeId}, "MsgTypeException"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raw(c.operation, c.params, sessionId), QString::fromLatin1(c.type)) << c.what;
    }
    EXPECT_EQ(store->count("UserStore"), 1);
}

// A "Discover" of the store "UserStore" in the XML form.
std::shared_ptr<NetworkMessage> discovery(const QString& session,
                                          const std::shared_ptr<ResourceDescription>& pattern = named({})) {
    auto request = server::MessageCodec::create(server::MessageForm::Xml);
    request->setMsgID(QStringLiteral("REQID_2"));
    request->setMsgType(QStringLiteral("MsgTypeRequest"));
    request->setMsgOperation(QString::fromLatin1(RepositoryService::kDiscover));
    request->addPayload(session);
    request->addPayload(QStringLiteral("UserStore"), QString::fromLatin1(RepositoryService::kStoreIdKey));
    request->addPayload(DiscoveryUtils::resourceToXmlString(*pattern));
    return request;
}

QString plainUrl(server::TavmeshServer& server) {
    return QStringLiteral("http://127.0.0.1:%1/repository").arg(server.httpPort());
}

QString plainLogin(server::TavmeshServer& server) {
    auto reply =
        ServerFixture::exchange(plainUrl(server), *ServerFixture::loginRequest(false, ServerFixture::kLogin,
                                                                               ServerFixture::kPassword));
    return reply ? MessageValues::at(*reply, 0) : QString();
}

// A store whose first discovery waits until its budget runs out: a discovery under way for as long
// as the test needs.
class HoldingStore : public MemoryRepositoryStore {
public:
    HoldingStore() : MemoryRepositoryStore(MemoryRepositoryStore::Clock()) {}

    ResourceDescriptionList discover(const QString& storeId, const ResourceDescriptionList& templates,
                                     MatchBudget* budget) override {
        if (!held.exchange(true)) {
            entered = true;
            while (budget && !budget->exhausted(true)) {
                std::this_thread::sleep_for(1ms);
            }
            left = true;
        }
        return MemoryRepositoryStore::discover(storeId, templates, budget);
    }

    std::atomic<bool> held{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
};

// A stop with a discovery on the matching pool ends it before the server's loop goes (its reply
// would otherwise reach a connection whose loop is gone), and the pool serves again after a restart.
TEST(RepositoryServiceStopTest, AStopEndsTheDiscoveriesUnderWayFirst) {
    ServerFixture fixture;
    auto server = server::TavmeshServer::create(fixture.config());
    ASSERT_TRUE(server);
    auto store = std::make_shared<HoldingStore>();
    RepositoryService::Options options;
    options.matching.budget = 10min;
    RepositoryService::install(std::make_shared<RepositoryService>(store, options), *server->repository());
    const auto url = [&] { return plainUrl(*server); };
    const auto login = [&] { return plainLogin(*server); };

    ASSERT_TRUE(server->start());
    const QString session = login();
    ASSERT_FALSE(session.isEmpty());
    const QByteArray held = discovery(session)->encode();
    std::thread client([&] { postBytes(url(), held); });
    EXPECT_TRUE(waitFor([&] { return store->entered.load(); }));
    server->stop();
    EXPECT_TRUE(store->left.load()) << "the stop returned with the discovery still matching";
    client.join();

    ASSERT_TRUE(server->start());
    auto again = ServerFixture::exchange(url(), *discovery(login()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->msgType(), QStringLiteral("MsgTypeResponse"));
}

// Large answers count against the cap on replies waiting to be written as they are built: with a
// client that does not read one, a second large answer is refused before it is made, while small
// ones go on, and the room is back once the first client is gone.
TEST(RepositoryServiceReplyCapTest, ALargeAnswerFindsNoRoomBehindOneNotRead) {
    ServerFixture fixture;
    fixture.config().maxPendingReplyMiB = 12;
    auto server = server::TavmeshServer::create(fixture.config());
    ASSERT_TRUE(server);
    // One user's entries: the user's share is not what is tried here.
    server::MemoryRepositoryLimits limits;
    limits.maxBytesPerUser = limits.maxBytes;
    auto store = std::make_shared<MemoryRepositoryStore>(MemoryRepositoryStore::Clock(), limits);
    RepositoryService::install(std::make_shared<RepositoryService>(store), *server->repository());
    // 400 entries of 20 000 characters: an answer of about 8 MB, more than the sockets between
    // server and client hold.
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(store->registerEntry("UserStore", room(QString::number(i), QString(20000, 'n')), "alice",
                                       1h, false),
                  server::RepositoryStore::RegisterResult::Stored);
    }
    ASSERT_TRUE(server->start());
    const QString session = plainLogin(*server);
    const QByteArray all = discovery(session)->encode();
    const QByteArray one = discovery(session,
                                     [] {
                                         auto pattern = ResourceDescription::create();
                                         pattern->setUid(QStringLiteral("7"));
                                         return pattern;
                                     }())
                               ->encode();
    const auto head = [](const QByteArray& body) {
        return RawClient::postHead("/repository",
                                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n");
    };
    const auto reasonOf = [&](const QByteArray& body) {
        auto reply = server::MessageCodec::decode(postBytes(plainUrl(*server), body).body);
        return reply ? reply->msgType() + ' ' + MessageValues::at(*reply, 0).left(20) : QString("nothing");
    };

    auto idle = std::make_unique<RawClient>(server->httpPort(), 4096);
    ASSERT_TRUE(idle->send(head(all) + all));
    ASSERT_TRUE(waitFor([&] { return server->pendingReplyBytes() > 8000000; }));
    EXPECT_EQ(reasonOf(all), QStringLiteral("MsgTypeException Server busy"));
    EXPECT_TRUE(reasonOf(one).startsWith("MsgTypeResponse <ResDescr>")) << "a small answer still goes";

    idle.reset();
    ASSERT_TRUE(waitFor([&] { return server->pendingReplyBytes() == 0; }));
    RawClient reader(server->httpPort());
    ASSERT_TRUE(reader.send(head(all) + all));
    EXPECT_TRUE(reader.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));
}

} // namespace
} // namespace tavmesh::test
