#include "app/model/GlobalClass.h"
#include "app/model/MemberAddress.h"
#include "app/ui/RevealController.h"
#include "app/ui/SettingsViewController.h"
#include "app/ui/WaitingView.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"
#include "tests/app/ui/UiFixture.h"
#ifdef TAVMESH_E2E_ROOM_PEER
#include "tests/e2e/RoomMember.h"
#endif

#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <optional>
#include <thread>

namespace sondrel::test {
namespace {

class RoomScreenTest : public UiFixture {
protected:
    QTemporaryDir otherSupport_;
    QStringList micCalls() const { return voice()->calls.calls(QStringLiteral("startMicrophone")); }
    static QString on() { return QStringLiteral("startMicrophone 1"); }
    static QString off() { return QStringLiteral("startMicrophone 0"); }
};

TEST_F(RoomScreenTest, TheOwnerEntersItsNewRoomAndIsMarked) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->title(), QStringLiteral("lobby"));
    EXPECT_FALSE(WaitingView::isViewWating(screen));
    EXPECT_TRUE(screen->settingsButton()->isEnabled());
    ASSERT_EQ(screen->listUserName(), QStringList{QStringLiteral("anna (me)")});
    EXPECT_EQ(screen->tableView()->item(0)->background().color(), QColor(Qt::gray));
    EXPECT_FALSE(screen->canEditRow(0));
    EXPECT_TRUE(SettingsViewController::tagOf(screen->settingsView()->microphone()) == 1);
}

TEST_F(RoomScreenTest, TheMemberTableFadesEachTimeItIsDrawnAndItsNamesStandOffTheEdge) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    QWidget* viewport = screen->tableView()->viewport();
    waitUntil([&] { return viewport->findChildren<QPropertyAnimation*>().isEmpty(); }, std::chrono::seconds(1));

    screen->reloadRows();
    const auto fades = viewport->findChildren<QPropertyAnimation*>(
        QLatin1String(RoomScreenViewController::kReloadFadeKey));
    ASSERT_EQ(fades.size(), 1);
    EXPECT_EQ(fades.first()->duration(), 300);
    EXPECT_EQ(fades.first()->easingCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_EQ(fades.first()->state(), QAbstractAnimation::Running);
    screen->reloadRows(); // a new drawing replaces the fade
    EXPECT_EQ(viewport->findChildren<QPropertyAnimation*>(QLatin1String(RoomScreenViewController::kReloadFadeKey)).size(), 1);
    EXPECT_TRUE(waitUntil([&] { return viewport->findChildren<QPropertyAnimation*>().isEmpty(); },
                          std::chrono::seconds(2)));

    // The owner's name, white on its gray row, starts well inside the row.
    const QImage shot = viewport->grab().toImage();
    const QRect row = screen->tableView()->visualItemRect(screen->tableView()->item(0));
    int left = row.right();
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x < left; ++x) {
            if (qGray(shot.pixel(x, y)) > 200) {
                left = x;
            }
        }
    }
    EXPECT_GE(left - row.left(), 12);
    EXPECT_EQ(QColor(shot.pixel(row.left() + 1, row.center().y())), QColor(Qt::gray)); // the row's colour, edge to edge
    EXPECT_LT(left, row.right());
}

TEST_F(RoomScreenTest, TheTalkButtonTalksWhileHeldAndEveryReleaseStopsIt) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    QPushButton* button = screen->micBtn();

    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_TRUE(screen->isTalking());
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(micCalls(), (QStringList{on(), off()}));

    // Released outside the button.
    voice()->calls.clear();
    QTest::mousePress(button, Qt::LeftButton);
    QMouseEvent away(QEvent::MouseMove, QPointF(-50, -50), button->mapToGlobal(QPointF(-50, -50)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(button, &away);
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-50, -50));
    EXPECT_EQ(micCalls(), (QStringList{on(), off()}));
    EXPECT_FALSE(screen->isTalking());

    // The window loses focus while the button is held.
    voice()->calls.clear();
    QTest::mousePress(button, Qt::LeftButton);
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(window(), &deactivate);
    EXPECT_EQ(micCalls(), (QStringList{on(), off()}));
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(micCalls().size(), 2);

    // Another member starts talking while the button is held: talking goes on until the release,
    // and the button then waits for the other.
    voice()->calls.clear();
    QTest::mousePress(button, Qt::LeftButton);
    screen->callback()->receivingData(true, QStringLiteral("tavurl://elsewhere"));
    ASSERT_TRUE(waitUntil([&] { return !screen->speakers().isEmpty(); }));
    EXPECT_EQ(micCalls(), (QStringList{on()}));
    EXPECT_EQ(screen->speakerIndex(), -1); // a talker outside the list marks no row
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(micCalls(), (QStringList{on(), off()}));
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(RoomScreenTest, TheSettingsTogglesShowOnlyWhatTheRoomReports) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    SettingsViewController* panel = screen->settingsView();
    QToolButton* speaker = panel->speaker();
    const int before = SettingsViewController::tagOf(speaker);

    // A report from another thread reaches the toggle on the main thread.
    std::thread([cb = screen->callback(), before] {
        cb->roomChangeProperty(RoomCallback::kPropertySpeaker, before == 0);
    }).join();
    ASSERT_TRUE(waitUntil([&] { return SettingsViewController::tagOf(speaker) != before; }));

    // A click asks the room; the toggle changes once the room reports back.
    voice()->calls.clear();
    speaker->click();
    EXPECT_EQ(voice()->calls.calls(QStringLiteral("speaker")), QStringList{QStringLiteral("speaker %1").arg(before)});
    ASSERT_TRUE(waitUntil([&] { return SettingsViewController::tagOf(speaker) == before; }));

    // The microphone option drives the talk button; the admitted code leaves the toggles alone.
    screen->callback()->roomChangeProperty(RoomCallback::kPropertyMicrophone, false);
    ASSERT_TRUE(waitUntil([&] { return !screen->micBtn()->isEnabled(); }));
    EXPECT_EQ(SettingsViewController::tagOf(panel->microphone()), 0);
    screen->callback()->roomChangeProperty(RoomCallback::kPropertyAuthorized, false);
    screen->callback()->roomChangeProperty(RoomCallback::kPropertyMicrophone, true);
    ASSERT_TRUE(waitUntil([&] { return screen->micBtn()->isEnabled(); }));

    screen->callback()->voiceDeviceProblem(QStringLiteral("no sound card"));
    ASSERT_TRUE(waitUntil([&] { return panel->deviceProblemLabel()->isVisibleTo(panel); }));

    screen->settings();
    EXPECT_TRUE(RevealController::of(screen)->isRevealed(panel));
    screen->settings();
    EXPECT_FALSE(RevealController::of(screen)->isRevealed(panel));
}

TEST_F(RoomScreenTest, TheOwnerAdmitsANewcomerToAPrivateRoomFromItsAlert) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    // A new room is private, as its owner's toggle shows.
    ASSERT_EQ(SettingsViewController::tagOf(screen->settingsView()->prive()), 1);

    // The newcomer: the program itself in another process, finding the room and asking to join.
    QProcess ben;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TAVMESH_AUDIO_DEVICE"), QStringLiteral("none"));
    environment.insert(QStringLiteral("TAVMESH_RESOURCES_DIR"), tavmesh::platform::Paths::resourcesDir());
    environment.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), otherSupport_.path());
    environment.insert(QStringLiteral("TAVMESH_DOCUMENTS_DIR"), otherSupport_.path());
    ben.setProcessEnvironment(environment);
    ben.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ben.start(QStringLiteral(SONDREL_PROGRAM), {QStringLiteral("--profile"), QStringLiteral("ben"),
                                               QStringLiteral("--self-test"), QStringLiteral("joiner:lobby:ben")});
    ASSERT_TRUE(ben.waitForStarted());

    AlertView* request = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        const auto open = screen->authorizationAlerts();
        request = open.isEmpty() ? nullptr : open.last();
        return request != nullptr;
    }, std::chrono::seconds(15)));
    EXPECT_EQ(request->kind(), RoomScreenViewController::kAlertRequest);
    EXPECT_EQ(request->message(), QStringLiteral("ben asks to join the room."));
    EXPECT_EQ(request->buttonTitles(), (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));

    request->button(0)->click();
    EXPECT_TRUE(screen->authorizationAlerts().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return screen->listUserName().contains(QStringLiteral("ben")); },
                          std::chrono::seconds(15)));
    const int benRow = int(screen->listUserName().indexOf(QStringLiteral("ben")));
    EXPECT_TRUE(screen->canEditRow(benRow));
    ben.kill();
    ben.waitForFinished();
}

#ifdef TAVMESH_E2E_ROOM_PEER
// The owner's screen here; the newcomer a room peer in a process of its own.
class AdmissionTest : public RoomScreenTest {
protected:
    // The newcomer's question, once it is up on the owner's screen.
    AlertView* waitForQuestion(RoomScreenViewController* screen) {
        AlertView* request = nullptr;
        waitUntil([&] {
            const auto open = screen->authorizationAlerts();
            request = open.isEmpty() ? nullptr : open.last();
            return request != nullptr;
        }, std::chrono::seconds(15));
        return request;
    }
    // Started once the fixture wrote the settings and the trusted root it signs in with.
    tavmesh::test::Member& ben() {
        if (!ben_) {
            ben_.emplace(QStringLiteral("ben"), tavmesh::platform::Paths::resourcesDir(), otherSupport_.path());
        }
        return *ben_;
    }

private:
    std::optional<tavmesh::test::Member> ben_;
};

TEST_F(AdmissionTest, ANewcomerWhoLeavesWhileAskedIsNeitherAdmittedNorAdmittedLaterWithoutAQuestion) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    const QString address = ben().enter(QStringLiteral("lobby"));
    AlertView* first = waitForQuestion(screen);
    ASSERT_TRUE(first);

    EXPECT_EQ(ben().ask(QStringLiteral("leave"), QStringLiteral("left")), QStringLiteral("left"));
    // The question goes with the newcomer: there is nothing left to answer YES to.
    ASSERT_TRUE(waitUntil([&] { return screen->authorizationAlerts().isEmpty(); }));
    EXPECT_TRUE(alerts().isEmpty());
    EXPECT_FALSE(screen->room()->members().isEmpty());
    EXPECT_FALSE(screen->listUserURL().contains(address));

    // Coming back, the newcomer is asked about again and waits.
    ben().send(QStringLiteral("open lobby"));
    EXPECT_TRUE(ben().waitFor(QStringLiteral("open")).startsWith(QLatin1String("opened joiner")));
    ASSERT_TRUE(waitForQuestion(screen));
    EXPECT_TRUE(ben().state().contains(QLatin1String("authorized=0")));
    EXPECT_FALSE(screen->listUserURL().contains(address));
}

TEST_F(AdmissionTest, TheOwnersNoRefusesTheNewcomerWhoIsToldSoAndNeverListed) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    const QString address = ben().enter(QStringLiteral("lobby"));
    AlertView* request = waitForQuestion(screen);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->buttonTitles().value(1), QStringLiteral("No"));

    request->button(1)->click();
    EXPECT_TRUE(screen->authorizationAlerts().isEmpty());
    // Not written into the member list, as an admission would have done at once.
    EXPECT_TRUE(screen->room()->paramValueForName(address).isNull());
    EXPECT_TRUE(ben().waitForCallback(QStringLiteral("reject ") + address));
    EXPECT_TRUE(ben().state().contains(QLatin1String("torn=1")));
    EXPECT_EQ(top<RoomScreenViewController>(), screen);
    EXPECT_FALSE(screen->listUserURL().contains(address));
    EXPECT_TRUE(alerts().isEmpty());
}
#endif

TEST_F(RoomScreenTest, ASecondRequestFromTheSameNewcomerReplacesTheFirstAlert) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    const QString ben = MemberAddress::receiver({QStringLiteral("dev-ben"), QStringLiteral("ben"), QLatin1String(kDomain)},
                                                QStringLiteral("lobby"));
    screen->userAskToJoinRomm(ben);
    AlertView* first = screen->authorizationAlerts().value(0);
    screen->userAskToJoinRomm(ben);
    ASSERT_EQ(screen->authorizationAlerts().size(), 1);
    EXPECT_NE(screen->authorizationAlerts().first(), first);
    EXPECT_EQ(alerts().size(), 1);
}

QStringList qtWarnings;

TEST_F(RoomScreenTest, LeavingWithThePanelOpenWarnsOfNothing) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    screen->settings();
    ASSERT_TRUE(RevealController::of(screen)->isRevealed(screen->settingsView()));
    qtWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        qtWarnings.append(m);
    });
    screen->settingsView()->exitButton()->click();
    lastAlert()->button(0)->click();
    ASSERT_TRUE(waitUntil([&] { return top<RoomScreenViewController>() == nullptr; }));
    // The screen goes as the program's event loop would take it, while its panel still closes.
    QPointer<RoomScreenViewController> gone(screen);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(gone);
    waitUntil([] { return false; }, std::chrono::milliseconds(2 * RevealController::kBounceMilliseconds +
                                                              2 * RevealController::kSettleMilliseconds));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(qtWarnings.filter(QStringLiteral("Animation")).isEmpty()) << qtWarnings.join('\n').toStdString();
    // The menu is back in its place.
    EXPECT_EQ(navigation()->contentView()->x(), 0);
    EXPECT_EQ(navigation()->navigationBar()->x(), 0);
}

TEST_F(RoomScreenTest, TheOwnersExitAsksFirstAndCancelStays) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    screen->settingsView()->exitButton()->click();
    AlertView* quit = lastAlert();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->kind(), RoomScreenViewController::kAlertQuit);
    quit->button(1)->click();
    EXPECT_EQ(top<RoomScreenViewController>(), screen);

    screen->userAskToJoinRomm(QStringLiteral("tavurl://dev-ben:ben@example.org/sondrel/lobby/localReceiver"));
    screen->settingsView()->exitButton()->click();
    tavmesh::platform::LogCapture logs;
    lastAlert()->button(0)->click();
    ASSERT_TRUE(waitUntil([&] { return top<RoomScreenViewController>() == nullptr; }));
    EXPECT_FALSE(GlobalClass::sharedGlobalClass()->currentRoom());
    EXPECT_TRUE(waitUntil([&] { return alerts().isEmpty(); }));
    // Its accented letters read as they are written.
    EXPECT_EQ(logs.lines().filter(QString::fromUtf8("case 0 : retour à l'écran précédent")).size(), 1);
}

} // namespace
} // namespace sondrel::test
