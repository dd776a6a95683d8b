// The session object: the user defaults, the user name of a member address, and which events it
// hands to the current room.
#include "app/model/GlobalClass.h"
#include "broker/TavTopic.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/log/LogSink.h"
#include "tests/app/model/RoomFixture.h"

#include <QFile>
#include <QTemporaryDir>

namespace sondrel::test {
namespace {

class Session : public RoomFixture {
protected:
    void SetUp() override {
        RoomFixture::SetUp();
        tavmesh::platform::Paths::setOverride(tavmesh::platform::Paths::Kind::ApplicationSupport, dir_.path());
    }
    void TearDown() override {
        GlobalClass::sharedGlobalClass()->setCurrentRoom(nullptr);
        RoomFixture::TearDown();
        tavmesh::platform::Paths::setOverride(tavmesh::platform::Paths::Kind::ApplicationSupport, QString());
    }
    QVariantMap defaultsFile() const {
        const auto parsed = tavmesh::platform::Plist::readFile(UserDefaults().path());
        return parsed ? parsed->toMap() : QVariantMap();
    }
    QTemporaryDir dir_;
};

TEST_F(Session, TheRoomHistoryStartsEmptyAndKeepsEachNameOnceInOrderOfFirstUse) {
    const auto session = GlobalClass::sharedGlobalClass();
    EXPECT_EQ(session, GlobalClass::sharedGlobalClass());
    EXPECT_EQ(session->getAllRoomsFromHistory(), QStringList());
    EXPECT_TRUE(defaultsFile().contains("RoomNameHistory")) << "an empty history is stored on first read";
    session->setRoomToHistory("lobby");
    session->setRoomToHistory("attic");
    session->setRoomToHistory("lobby");
    EXPECT_EQ(session->getAllRoomsFromHistory(), (QStringList{"lobby", "attic"}));
    EXPECT_EQ(defaultsFile().value("RoomNameHistory").toStringList(), (QStringList{"lobby", "attic"}));
}

TEST_F(Session, TheLastUserNameIsReplacedAtEachSignIn) {
    const auto session = GlobalClass::sharedGlobalClass();
    EXPECT_TRUE(session->getLastUsernameFromHistory().isNull());
    session->storeLastUsernameInHistoryWithString("anna");
    session->storeLastUsernameInHistoryWithString("bob");
    EXPECT_EQ(session->getLastUsernameFromHistory(), "bob");
    EXPECT_EQ(defaultsFile().value("LastUserName").toString(), "bob");
}

TEST_F(Session, AnUnreadableDefaultsFileIsKeptAsideAndTheSessionStartsFromEmpty) {
    const QString path = UserDefaults().path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A file that does not parse, and one that parses but holds no dictionary.
    for (const QByteArray& bytes : {QByteArray("<plist><dict><key>RoomNameHistory</key><array><string>lob"),
                                    tavmesh::platform::Plist::toXml(QStringList{"lobby"})}) {
        SCOPED_TRACE(bytes.toStdString());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        tavmesh::platform::LogCapture logs;
        const auto session = GlobalClass::sharedGlobalClass();
        EXPECT_EQ(session->getAllRoomsFromHistory(), QStringList());
        session->setRoomToHistory("attic");
        EXPECT_EQ(session->getAllRoomsFromHistory(), QStringList{"attic"});

        const QStringList aside = QDir(QFileInfo(path).absolutePath())
                                      .entryList({QFileInfo(path).fileName() + UserDefaults::kAsideSuffix + "*"});
        ASSERT_EQ(aside.size(), 1);
        QFile kept(QFileInfo(path).absolutePath() + "/" + aside.first());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), bytes);
        ASSERT_EQ(logs.lines().filter("kept aside").size(), 1);
        EXPECT_TRUE(logs.lines().filter("kept aside").first().contains(aside.first()));
        kept.remove();
    }
}

TEST_F(Session, TheUserNameOfAMemberAddressIsItsUserPartBeforeTheAt) {
    EXPECT_EQ(GlobalClass::getUserNameFromURL(MemberAddress::receiver({"dev1", "anna", "example.org"}, "lobby")),
              "anna");
    EXPECT_EQ(MemberAddress::receiver({"dev1", "anna", "example.org"}, "lobby"),
              "tavurl://dev1:anna@example.org/sondrel/lobby/localReceiver/");
    EXPECT_EQ(MemberAddress::sender({"dev1", "anna", "example.org"}, "lobby"),
              "tavurl://dev1:anna@example.org/sondrel/lobby/localSender/");
    for (const char* text : {"not an address", "", "tavurl://dev1"}) {
        EXPECT_TRUE(GlobalClass::getUserNameFromURL(QString::fromLatin1(text)).isNull()) << text;
    }
}

TEST_F(Session, OnlyEventsOfTheCurrentRoomsTopicReachIt) {
    const auto global = GlobalClass::sharedGlobalClass();
    EXPECT_TRUE(global->acceptEventFrom("anyone"));
    putOthersRoom();
    ASSERT_TRUE(open());
    const auto admission = event("CONNECT", me(), *ownersCopy({bob(), me()}));
    const auto topicOf = [](const char* id) {
        auto topic = tavmesh::TavTopic::create("lobby", "Sondrel");
        topic->setRegistredID(QString::fromLatin1(id));
        return topic;
    };
    EXPECT_EQ(global->sendLocalNotificationForTopic(topicOf("topic-1"), admission), std::nullopt) << "no room yet";
    global->setCurrentRoom(room);
    tavmesh::platform::LogCapture log;
    EXPECT_EQ(global->sendLocalNotificationForTopic(topicOf("an-earlier-room"), admission), std::nullopt);
    EXPECT_EQ(global->sendLocalNotificationForTopic(nullptr, admission), std::nullopt);
    EXPECT_FALSE(room->isAuthorized()) << "another room's admission admits nobody here";
    EXPECT_TRUE(log.contains("[DEBUG] - An event of another topic than the room's is dropped: an-earlier-room"));
    EXPECT_EQ(global->sendLocalNotificationForTopic(topicOf("topic-1"), admission), std::nullopt)
        << "nobody is told of their own admission";
    EXPECT_TRUE(room->isAuthorized());
    const auto newcomer = event("CONNECT", carl(), *ownersCopy({bob(), me(), carl()}));
    EXPECT_EQ(global->sendLocalNotificationForTopic(topicOf("topic-1"), newcomer), std::optional<QString>("join_msg"));
}

TEST_F(Session, ARoomForgottenIsForgottenOnlyWhileItIsTheCurrentOne) {
    const auto global = GlobalClass::sharedGlobalClass();
    ASSERT_TRUE(open());
    global->setCurrentRoom(room);
    global->forgetRoom(nullptr);
    EXPECT_EQ(global->currentRoom(), room);
    global->forgetRoom(room.get());
    EXPECT_FALSE(global->currentRoom());
}

} // namespace
} // namespace sondrel::test
