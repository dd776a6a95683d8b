// The talk button says why it waits: others talking, the microphone option off, no server; and
// pressing it while it waits talks no more than its title says.
#include "app/model/MemberAddress.h"
#include "app/ui/Localizable.h"
#include "tests/app/ui/UiFixture.h"

#include <QPushButton>
#include <QTest>

namespace sondrel::test {
namespace {

// Runs one test body over a table of room states, each row giving a step that brings the state
// about and the title and enabled state expected of the talk button. The body opens a room with a
// second member, waits until the button is ready, applies the row's step, waits for the title and
// then presses. A separate test without the fixture checks the English texts behind the localized
// keys.
struct TalkWaitCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Brings the screen into the state; the other member's address is given.
    std::function<void(RoomScreenViewController*, const QString&)> make;
    // Expected twice over: of the button itself, and of whether a press starts talk.
    bool enabled;
    // The key of the localized title, or a plain title.
    const char* titleKey;
    bool localized;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const TalkWaitCase& c, std::ostream* os) {
    *os << c.name;
}

QString titleOf(const TalkWaitCase& c) {
    return c.localized ? Localizable::text(c.titleKey) : QLatin1String(c.titleKey);
}

class RoomScreenTalkWaitTest : public UiFixture, public ::testing::WithParamInterface<TalkWaitCase> {};

TEST_P(RoomScreenTalkWaitTest, TheButtonSaysWhyItWaits) {
    const TalkWaitCase& c = GetParam();
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    const QString ben = MemberAddress::receiver({QStringLiteral("dev-ben"), QStringLiteral("ben"), QLatin1String(kDomain)},
                                                QStringLiteral("lobby"));
    screen->room()->addUser(ben);
    screen->userJoinRoom();
    QPushButton* button = screen->micBtn();
    // The wait gives each case the same start, so a disabled button afterwards comes from the
    // case's own step.
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));

    c.make(screen, ben);
    const QString title = titleOf(c);
    // The screen may take up a callback later than the call, so the title is awaited before the
    // enabled state is read.
    ASSERT_TRUE(waitUntil([&] { return button->text() == title; })) << button->text().toStdString();
    EXPECT_EQ(button->isEnabled(), c.enabled);
    // Keeps 16 pixels free beside the text: a button 200 wide has room for a title of up to 184.
    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width() - 16) << "the title is cut";
    // Drops the calls made while entering the room, so a microphone start found below can only
    // come from this press.
    voice()->calls.clear();
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_EQ(screen->isTalking(), c.enabled);
    QTest::mouseRelease(button, Qt::LeftButton);
    if (!c.enabled) {
        EXPECT_TRUE(voice()->calls.calls("startMicrophone 1").isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, RoomScreenTalkWaitTest,
    ::testing::Values(
        TalkWaitCase{"Ready", [](RoomScreenViewController*, const QString&) {}, true,
                     RoomScreenViewController::kTalkTitle, false},
        TalkWaitCase{"SomeoneTalking",
                     [](RoomScreenViewController* s, const QString& ben) { s->callback()->receivingData(true, ben); },
                     false, RoomScreenViewController::kOthersTalkingKey, true},
        TalkWaitCase{"MicrophoneOff",
                     [](RoomScreenViewController* s, const QString&) {
                         s->callback()->roomChangeProperty(RoomCallback::kPropertyMicrophone, false);
                     },
                     false, RoomScreenViewController::kMicrophoneOffKey, true},
        // Talk while the server is away waits in the sender for its return, as before.
        TalkWaitCase{"NotConnected",
                     [](RoomScreenViewController* s, const QString&) { s->callback()->serverReachable(false); }, true,
                     RoomScreenViewController::kReconnectingKey, true},
        TalkWaitCase{"NotConnectedWhileSomeoneTalks",
                     [](RoomScreenViewController* s, const QString& ben) {
                         // Two reasons at once: the lost server decides the title, while the
                         // talker still keeps the button disabled. With the server lost alone, the
                         // button stays enabled.
                         s->callback()->receivingData(true, ben);
                         s->callback()->serverReachable(false);
                     },
                     false, RoomScreenViewController::kReconnectingKey, true}),
    [](const ::testing::TestParamInfo<TalkWaitCase>& info) { return std::string(info.param.name); });

TEST(RoomScreenTalkWaitTexts, EachReasonHasItsOwnTranslatedText) {
    // There is no fixture here, so the test installs the translations itself. The comparison below
    // is an EXPECT, so even when it fails they are removed again and do not reach later tests.
    ASSERT_TRUE(Localizable::installTranslations());
    const QStringList texts{Localizable::text(RoomScreenViewController::kOthersTalkingKey),
                            Localizable::text(RoomScreenViewController::kMicrophoneOffKey),
                            Localizable::text(RoomScreenViewController::kReconnectingKey)};
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Someone is talking"), QStringLiteral("Microphone off"),
                                  QStringLiteral("Not connected")}));
    Localizable::removeTranslations();
}

} // namespace
} // namespace sondrel::test
