// Each person signs in as themself: room members with logins of their own (the certificate
// login, the key in the member's own key store, the certificate in the server's folder) are told
// apart by the server, and a person without a good login there is not signed in at all.
#include "broker/TavTopic.h"
#include "server/broker/BrokerService.h"
#include "tests/e2e/RoomEndToEnd.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

class RoomLoginEndToEnd : public RoomEndToEnd {
protected:
    void SetUp() override {
        RoomEndToEnd::SetUp();
        usePersonalLogins();
    }
    // The publishers of the room topic's events, as the broker stamped them.
    QSet<QString> publishersOn(const QString& room, QString* owner) const {
        QSet<QString> publishers;
        const auto store = services_.broker->store();
        for (const auto& topic : store->topics()) {
            if (topic->name != room) {
                continue;
            }
            *owner = topic->owner;
            const server::BrokerEventSnapshot snapshot =
                store->events([](const server::BrokerTopicEntry&) { return true; }, topic->id);
            for (const auto& events : snapshot.topics) {
                for (const auto& event : events) {
                    publishers.insert(event->publisher);
                }
            }
        }
        return publishers;
    }
};

TEST_F(RoomLoginEndToEnd, TwoPeopleJoinUnderTheirOwnLoginsAndTheServerTellsThemApart) {
    Member& anna = owner();
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + bob.address()));
    EXPECT_EQ(anna.ask("admit " + bob.address(), "admitted"), "admitted");
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_TRUE(bob.waitForMembers({anna.address(), bob.address()}));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));

    // A person's login is the user field of their member addresses.
    EXPECT_EQ(anna.login(), "anna@rooms.example.org");
    EXPECT_EQ(bob.login(), "bob@rooms.example.org");
    EXPECT_EQ(anna.address(), "tavurl://dev-anna:anna@rooms.example.org/sondrel/lobby/localReceiver/");
    EXPECT_EQ(bob.address(), "tavurl://dev-bob:bob@rooms.example.org/sondrel/lobby/localReceiver/");

    QString topicOwner;
    const QSet<QString> publishers = publishersOn("lobby", &topicOwner);
    EXPECT_EQ(topicOwner, anna.login()) << "the room's creator owns its topic";
    EXPECT_TRUE(publishers.contains(anna.login()));
    EXPECT_TRUE(publishers.contains(bob.login()));
    EXPECT_FALSE(publishers.contains(QString::fromLatin1(kLogin))) << "nobody used the shared login";
    EXPECT_EQ(anna.exit(), 0);
    EXPECT_EQ(bob.exit(), 0);
}

TEST_F(RoomLoginEndToEnd, APersonWithoutAGoodLoginOnTheServerIsNotSignedIn) {
    // eve's certificate reached the server, from her first device; her second device has another key.
    Member& first = member("eve");
    ASSERT_EQ(first.waitFor("ready"), "ready");
    first.send("signin eve dev-eve");
    ASSERT_EQ(first.waitFor("signed in"), "signed in eve@rooms.example.org");
    ASSERT_EQ(first.exit(), 0);

    const QString elsewhere = dir_.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    struct Case {
        const char* what;
        const char* name;
        QString certificates; // where the member's certificate goes; empty: nowhere, no key made
        const char* reason;
    };
    const Case cases[] = {
        {"no key on this device", "mallory", QString(), "no key for mallory@rooms.example.org"},
        {"a key the server never got", "trent", elsewhere, "no session at the repository for trent@rooms.example.org"},
        {"another key than the server's", "eve", elsewhere, "no session at the repository for eve@rooms.example.org"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("TAVMESH_E2E_USER_CERTIFICATES"), c.certificates);
        Member peer(QString::fromLatin1(c.name), dir_.filePath("resources"),
                    dir_.filePath(QStringLiteral("second-") + QString::fromLatin1(c.name)), environment);
        ASSERT_EQ(peer.waitFor("ready"), "ready") << c.what;
        peer.send(QStringLiteral("signin %1 dev-2-%1").arg(QString::fromLatin1(c.name)));
        const QString answer = peer.waitFor("sign");
        EXPECT_TRUE(answer.startsWith(QStringLiteral("sign-in failed ") + QString::fromLatin1(c.reason)))
            << c.what << ": " << answer.toStdString();
        EXPECT_EQ(peer.ask("open lobby", "open"), "open failed") << c.what;
        EXPECT_EQ(peer.exit(), 0) << c.what;
    }
    EXPECT_TRUE(services_.broker->store()->topics().isEmpty()) << "nobody got as far as a room";
}

} // namespace
