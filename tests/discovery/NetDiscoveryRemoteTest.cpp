/*
 * Drives NetDiscoveryRemote against a small HTTP server and checks both sides of each exchange:
 * the request the client encoded and what it makes of the reply. ScriptedRepository decodes a
 * request, keeps its operation, type and parameters, and sends back the reply set beforehand with
 * answer(). Session ids come from a fake authentication that reads the fixture's sessionId at each
 * question, so a test can take the session away midway. A test sets the address first, since this
 * already asks for a session, then scripts a reply, calls an operation and looks at its result and
 * at the recorded request.
 */
#include "discovery/NetDiscoveryRemote.h"

#include "core/NetworkMessageXml.h"
#include "discovery/DiscoveryUtils.h"
#include "platform/log/LogSink.h"
#include "tests/support/FakeAuthentication.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <mutex>

using namespace tavmesh;
using tavmesh::test::TestHttpServer;

namespace {

constexpr const char* kSession = "SESSION-1234";

// Passing {} for uid or name leaves that field a null string, which is how the tests build
// discovery templates that name only some of the fields.
std::shared_ptr<ResourceDescription> room(const QString& uid, const QString& name) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(QStringLiteral("owner"));
    return description;
}

// Folds an absent payload into a null string, so that a recorded list keeps one entry for each
// parameter position.
QString textOf(const std::optional<QString>& value) {
    return value.value_or(QString());
}

struct Param {
    QString key;
    QString value;
    // Lets whole parameter lists be compared with EXPECT_EQ. Qt treats a null and an empty string
    // as equal, so an expected key of {} matches any parameter recorded without a key.
    bool operator==(const Param&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Param. A failed comparison then prints [storeID]UserStore instead of raw bytes.
void PrintTo(const Param& p, std::ostream* os) {
    *os << "[" << p.key.toStdString() << "]" << p.value.toStdString();
}

// A scripted repository over loopback: records each request and answers the reply it is given.
class ScriptedRepository {
public:
    ScriptedRepository() {
        server_ = TestHttpServer::startHttp([this](TestHttpServer::Exchange& ex) {
            NetworkMessageXml request;
            const bool decoded = request.decode(QByteArray::fromStdString(ex.readBody()));
            std::lock_guard lock(mutex_);
            // A body that does not decode leaves no record but is still answered, so lastParams()
            // would go on showing the request before it.
            if (decoded) {
                operations_.append(request.msgOperation());
                QList<Param> params;
                for (int i = 0; i < int(request.getParameterCount()); ++i) {
                    // Compared without surrounding blanks: the description text ends with a line feed.
                    params.append({keyAt(request, i), textOf(request.getPayloadWithIndex(i)).trimmed()});
                }
                params_.append(params);
                types_.append(request.msgType());
            }
            NetworkMessageXml reply;
            // The id and the operation are echoed from the request; only the type and the
            // parameters of a reply are scripted.
            reply.setMsgID(request.msgID());
            reply.setMsgType(replyType_);
            reply.setMsgOperation(request.msgOperation());
            for (const QString& value : replyParams_) {
                reply.addPayload(value);
            }
            ex.respond(200, reply.encode().toStdString());
        });
    }
    // The script stays in force until the next call, so one answer can serve several operations.
    // Type and parameters change under one lock, which keeps the handler from sending the new type
    // with the old parameters.
    void answer(const QString& type, const QStringList& params) {
        std::lock_guard lock(mutex_);
        replyType_ = type;
        replyParams_ = params;
    }
    QString url() const { return server_->url(QStringLiteral("/repository")); }
    // Taken from the server and not from the recorded lists, so it does not depend on whether a
    // body could be decoded.
    int requests() const { return server_->requestCount(); }
    QList<Param> lastParams() {
        std::lock_guard lock(mutex_);
        return params_.isEmpty() ? QList<Param>() : params_.last();
    }
    QString lastOperation() {
        std::lock_guard lock(mutex_);
        return operations_.isEmpty() ? QString() : operations_.last();
    }
    QString lastType() {
        std::lock_guard lock(mutex_);
        return types_.isEmpty() ? QString() : types_.last();
    }

private:
    // The key of parameter i: the one key whose index is i, else none.
    static QString keyAt(const NetworkMessage& message, int i) {
        // Works backwards, asking the message for the index of each known key and comparing it
        // with i. For a request of session, storeID and template, i = 1 gives "storeID" while 0
        // and 2 give no key. A parameter sent under another key would be recorded as having none,
        // so a new key must be added to this list.
        for (const char* key : {"storeID", "checkVersion"}) {
            if (message.getIndex(QString::fromLatin1(key)) == i) {
                return QString::fromLatin1(key);
            }
        }
        return {};
    }

    std::mutex mutex_;
    QString replyType_ = QStringLiteral("MsgTypeResponse");
    QStringList replyParams_;
    QStringList operations_;
    QStringList types_;
    QList<QList<Param>> params_;
    // Declared last so that it is destroyed first, while the mutex and the lists used by its
    // handler still exist.
    std::unique_ptr<TestHttpServer> server_;
};

class NetDiscoveryRemoteTest : public ::testing::Test {
protected:
    // The session ids come from the facade's authentication manager, here a fake.
    QStringList askedFor() const { return authentication->askedFor(); }

    QString sessionId = QString::fromLatin1(kSession);
    // The callback reads sessionId when it is asked, not when it is installed. Both members stand
    // before remote, so the fake is in place when remote is built and outlives it.
    const std::shared_ptr<test::FakeAuthentication> authentication =
        test::FakeAuthentication::install([this](const QString&) { return sessionId; });
    NetDiscoveryRemote remote;
};

} // namespace

TEST_F(NetDiscoveryRemoteTest, WithoutAddressOrSessionEveryOperationFailsWithoutARequest) {
    ScriptedRepository repository;
    // The same four calls run twice: once with no address, then with an address but a null session
    // id.
    auto check = [&] {
        EXPECT_TRUE(remote.registerInStore("UserStore", room("u1", "r"), 120, false).isNull());
        EXPECT_FALSE(remote.discoverInStore("UserStore", ResourceDescriptionList{room({}, {})}));
        EXPECT_FALSE(remote.unregisterInStore("UserStore", "u1"));
        EXPECT_FALSE(remote.unregisterAllResourcesInStore("UserStore"));
    };
    check();
    EXPECT_TRUE(askedFor().isEmpty());
    // Has to come before the address is set, because setting it asks for a session straight away.
    sessionId = QString();
    remote.setRemoteRepositoryURL(repository.url());
    EXPECT_EQ(askedFor(), QStringList{repository.url()}) << "setting the address logs in at once";
    check();
    // One question came from setting the address and four from the operations, 1 + 4 = 5: each
    // operation asks again after a failed login.
    EXPECT_EQ(askedFor().size(), 5);
    EXPECT_EQ(repository.requests(), 0);
    // No template at all is an empty answer without a request, even with an address.
    sessionId = QString::fromLatin1(kSession);
    // The typed null pointer selects the overload that takes a single template, not the one that
    // takes a list.
    EXPECT_EQ(remote.discoverInStore("UserStore", std::shared_ptr<ResourceDescription>()),
              ResourceDescriptionList());
    EXPECT_EQ(repository.requests(), 0);
}

TEST_F(NetDiscoveryRemoteTest, RequestsCarryTheSessionFirstAndTheirParametersInOrder) {
    ScriptedRepository repository;
    remote.setRemoteRepositoryURL(repository.url());
    const auto resource = room("u1", "lobby");
    // Trimmed because the repository trims what it records; otherwise the final line feed would
    // make the texts differ.
    const QString resDescr = DiscoveryUtils::resourceToXmlString(*resource).trimmed();

    repository.answer("MsgTypeResponse", {"u1"});
    EXPECT_EQ(remote.registerInStore("UserStore", resource, 120, false), QStringLiteral("u1"));
    EXPECT_EQ(repository.lastOperation(), QStringLiteral("Register"));
    EXPECT_EQ(repository.lastType(), QStringLiteral("MsgTypeRequest"));
    // The number and the flag of the call travel as the texts "120" and "false". The flag and the
    // store have keys, the first three parameters are known by position alone.
    EXPECT_EQ(repository.lastParams(), (QList<Param>{{{}, kSession},
                                                     {{}, resDescr},
                                                     {{}, "120"},
                                                     {"checkVersion", "false"},
                                                     {"storeID", "UserStore"}}));
    remote.registerInStore("NamingStore", resource, 60, true);
    EXPECT_EQ(repository.lastParams().at(3), (Param{"checkVersion", "true"}));

    repository.answer("MsgTypeResponse", {});
    // Each template becomes its own XML parameter after the session and the store, in list order,
    // so this request carries 2 + 3 = 5 parameters.
    const ResourceDescriptionList templates{room("a", {}), room({}, "b"), room({}, "*c")};
    ASSERT_TRUE(remote.discoverInStore("UserStore", templates));
    QList<Param> expected{{{}, kSession}, {"storeID", "UserStore"}};
    for (const auto& t : templates) {
        expected.append({{}, DiscoveryUtils::resourceToXmlString(*t).trimmed()});
    }
    EXPECT_EQ(repository.lastOperation(), QStringLiteral("Discover"));
    EXPECT_EQ(repository.lastParams(), expected);

    repository.answer("MsgTypeResponse", {"ok"});
    EXPECT_TRUE(remote.unregisterInStore("UserStore", "u1"));
    EXPECT_EQ(repository.lastParams(), (QList<Param>{{{}, kSession}, {{}, "u1"}, {"storeID", "UserStore"}}));
    EXPECT_TRUE(remote.unregisterAllResourcesInStore("UserStore"));
    EXPECT_EQ(repository.lastOperation(), QStringLiteral("UnregisterOwner"));
    EXPECT_EQ(repository.lastParams(), (QList<Param>{{{}, kSession}, {"storeID", "UserStore"}}));
}

TEST_F(NetDiscoveryRemoteTest, RepliesAreReadAsEachOperationExpects) {
    ScriptedRepository repository;
    remote.setRemoteRepositoryURL(repository.url());
    const QString good1 = DiscoveryUtils::resourceToXmlString(*room("d1", "one"));
    const QString good2 = DiscoveryUtils::resourceToXmlString(*room("d2", "two"));

    // The broken middle entry is dropped by itself: its neighbours are kept in their order and the
    // call still succeeds.
    repository.answer("MsgTypeResponse", {good1, "<ResDescr><uid>broken", good2});
    const auto found = remote.discoverInStore("UserStore", ResourceDescriptionList{room({}, {})});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2);
    EXPECT_EQ(found->at(0)->uid(), QStringLiteral("d1"));
    EXPECT_EQ(found->at(1)->uid(), QStringLiteral("d2"));

    struct Case {
        const char* type;
        QStringList params;
        bool registered; // a first parameter came back
        bool single;     // UnregisterSingle
        bool owner;      // UnregisterOwner
        bool discovered; // a list came back
    };
    // Registering hands back the first parameter whatever it says, even "invalid" or an empty
    // text. UnregisterSingle needs a first parameter too but fails on the two that begin with
    // "invalid", while the shorter "in" passes. UnregisterOwner and discovery fail only in the row
    // with MsgTypeException; an unknown type such as "SomethingElse" is read like a response.
    const Case cases[] = {
        {"MsgTypeResponse", {"invalid"}, true, false, true, true},
        {"MsgTypeResponse", {"invalid uid, nothing removed"}, true, false, true, true},
        {"MsgTypeResponse", {"in"}, true, true, true, true},
        {"MsgTypeResponse", {""}, true, true, true, true},
        {"MsgTypeResponse", {}, false, false, true, true},
        {"SomethingElse", {}, false, false, true, true},
        {"MsgTypeException", {"uid1"}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.params.join('|').toStdString());
        repository.answer(c.type, c.params);
        const QString uid = remote.registerInStore("UserStore", room("u", "r"), 120, false);
        // Tests for null, not for empty: the row with {""} must give a uid that is empty but
        // present.
        EXPECT_EQ(!uid.isNull(), c.registered);
        if (c.registered) {
            EXPECT_EQ(uid, c.params.first());
        }
        EXPECT_EQ(remote.unregisterInStore("UserStore", "u"), c.single);
        EXPECT_EQ(remote.unregisterAllResourcesInStore("UserStore"), c.owner);
        const auto list = remote.discoverInStore("UserStore", ResourceDescriptionList{room({}, {})});
        EXPECT_EQ(bool(list), c.discovered);
    }
}

TEST_F(NetDiscoveryRemoteTest, DiscoveryLineLeavesTheSessionIdOut) {
    ScriptedRepository repository;
    remote.setRemoteRepositoryURL(repository.url());
    // The discovery line is written at debug level, so without this the capture would not hold it
    // and seen would stay false.
    remote.log()->setCurrentLevel(TavLogger::kLevelDebug);
    platform::LogCapture capture;
    remote.discoverInStore("UserStore", ResourceDescriptionList{room({}, "lobby")});
    bool seen = false;
    for (const QString& line : capture.lines()) {
        // Applies to every captured line, not just to the discovery line looked for below.
        EXPECT_FALSE(line.contains(QLatin1String(kSession))) << line.toStdString();
        if (line.startsWith(
                QStringLiteral("DEBUG -[NetDiscoveryRemote discoverInStore:allResourcesForMultipleRequests:] "
                               "Discovery: "))) {
            seen = line.contains(QStringLiteral("MsgOperation=Discover")) &&
                   line.contains(QStringLiteral("lobby"));
        }
    }
    EXPECT_TRUE(seen);
    // No reply at all (nothing listens there) is a failure, not an empty list.
    auto gone = std::make_unique<ScriptedRepository>();
    // The address is taken while the server still runs and the server is destroyed afterwards, so
    // nothing answers there. The session id is still set, so the call fails for want of a reply
    // and not for want of a session.
    remote.setRemoteRepositoryURL(gone->url());
    gone.reset();
    EXPECT_FALSE(remote.discoverInStore("UserStore", ResourceDescriptionList{room({}, "lobby")}));
}
