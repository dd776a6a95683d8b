/*
 * Checks the widgets of the interface toolkit: colour contrast, the waiting overlay and its
 * toolbar messages, and a right panel uncovered by sliding a navigation stack aside. The widgets
 * are driven by their public calls or by mouse events, and the checks read back geometry, label
 * text and child widgets. Animated steps are waited out on a running event loop, with waits built
 * on the duration constants of the tested classes. The reveal tests share a fixture that builds a
 * screen of 360 by 640 and a panel 70 wide, but they attach the panel themselves, since some
 * checks need the state before it.
 */
#include "app/ui/AppColors.h"
#include "app/ui/NavigationController.h"
#include "app/ui/RevealController.h"
#include "app/ui/ViewController.h"
#include "app/ui/WaitingView.h"
#include "tests/app/ui/UiFixture.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

namespace sondrel::test {
namespace {

TEST(AppColorsTest, TheRedsStayRedAndTheirTextReadable) {
    const struct {
        const char* what;
        QColor background;
        QColor text;
    } cases[] = {{"refused field", AppColors::refusedField(), Qt::black},
                 {"talker row", AppColors::talkerRow(), Qt::white}};
    for (const auto& c : cases) {
        // Hue is an angle, so red lies at both ends of the scale: 355 and 5 are both red.
        EXPECT_TRUE(c.background.hue() <= 10 || c.background.hue() >= 350) << c.what;
        // Qt gives a grey the hue -1, which passes the hue check; the saturation floor is what
        // rejects it.
        EXPECT_GE(c.background.saturation(), 60) << c.what;
        // Body text needs 4.5:1; pure red under white text gives 4.0.
        EXPECT_GE(contrast(c.background, c.text), 4.5) << c.what;
    }
    // A counterexample for the helper: if contrast answered too high for everything, the checks in
    // the loop would pass with unreadable colours, and this one would fail.
    EXPECT_LT(contrast(QColor(Qt::red), Qt::white), 4.5);
}

TEST(WaitingViewTest, ShowingTwiceLeavesOneOverlayWithTheSecondMessageAndItsLabelPlaced) {
    QWidget screen;
    screen.resize(360, 600);
    // The two calls differ in flag and text, so a leftover of the first would show in the overlay
    // count or in the label.
    WaitingView::startViewWaitingWithSpiner(&screen, true, QStringLiteral("first"));
    WaitingView::startViewWaitingWithSpiner(&screen, false, QStringLiteral("second"));
    QCoreApplication::processEvents();
    const auto overlays = screen.findChildren<QWidget*>(QLatin1String(WaitingView::kSlotName));
    ASSERT_EQ(overlays.size(), 1);
    auto* label = overlays.first()->findChild<QLabel*>();
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), QStringLiteral("second"));
    EXPECT_EQ(label->size(), QSize(180, 150));
    // QRect::center rounds down: a label 180 wide at x 90 ends at 269, and (90 + 269) / 2 gives
    // 179. The added 1 makes it 180, the middle of the 360 wide screen.
    EXPECT_EQ(label->geometry().center().x() + 1, 180);
    // The same rounding applies here: a label 150 high with its top at 125 has its centre at 199,
    // so one pixel either way is accepted.
    EXPECT_NEAR(label->geometry().center().y(), 200, 1);
    EXPECT_EQ(overlays.first()->geometry(), screen.rect());

    WaitingView::stopViewWaiting(&screen);
    EXPECT_FALSE(WaitingView::isViewWating(&screen));
    WaitingView::stopViewWaiting(&screen); // nothing shown: nothing changes
    EXPECT_FALSE(WaitingView::isViewWating(&screen));
}

TEST(WaitingViewTest, TheOverlayTakesTheClicksMeantForTheScreen) {
    QWidget screen;
    screen.resize(200, 200);
    auto* button = new QPushButton(&screen);
    button->setGeometry(50, 50, 100, 100);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    screen.show();
    WaitingView::startViewWaitingWithSpiner(&screen, true, QString());
    // The point is the middle of the button, which covers 50 to 149 in both directions.
    QTest::mouseClick(WaitingView::overlay(&screen), Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(clicks, 0);
    WaitingView::stopViewWaiting(&screen);
    QCoreApplication::processEvents();
    // Shows that the button is connected and reacts once the overlay is gone; without this the
    // zero count before could come from a dead button.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

TEST(WaitingViewTest, ALongMessageKeepsToThreeLinesWithItsTailCut) {
    QWidget screen;
    screen.resize(360, 600);
    // Sixty words of five characters less the last blank, 299 characters, which is far more than
    // the permitted lines can hold at the label's width.
    const QString longMessage = QStringLiteral("word ").repeated(60).trimmed();
    for (const QString& message : {QStringLiteral("short"), longMessage}) {
        WaitingView::startViewWaitingWithSpiner(&screen, false, message);
        auto* label = WaitingView::overlay(&screen)->findChild<QLabel*>();
        ASSERT_TRUE(label);
        // Counts the line feeds in the text itself, so the view has to break the lines. Text left
        // to the label's own wrapping would arrive as one line and fail the width check.
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        EXPECT_LE(lines.size(), WaitingView::kMaxLines);
        for (const QString& line : lines) {
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->width()) << line.toStdString();
        }
        if (message == longMessage) {
            EXPECT_EQ(lines.size(), WaitingView::kMaxLines);
            // U+2026 is the single ellipsis character; three full stops would not pass.
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
        } else {
            EXPECT_EQ(label->text(), message);
        }
    }
    WaitingView::stopViewWaiting(&screen);
}

// Two screens of one navigation stack, each with its toolbar message.
TEST(ToolbarWaitingTest, MessagesStackTheNewestShowingAndRemovingItRollsTheOlderBackIn) {
    auto* first = new ViewController;
    NavigationController navigation(first);
    navigation.resize(360, 640);
    navigation.show();
    auto* second = new ViewController;
    navigation.pushViewController(second);
    QCoreApplication::processEvents();
    QWidget* toolbar = navigation.toolbar();
    // Waits for the length of a roll plus 100 ms of slack. QTest::qWait keeps the event loop
    // running meanwhile; a plain sleep would stop the animation from advancing.
    const auto roll = [] { QTest::qWait(WaitingView::kToolbarRollMilliseconds + 100); };

    // No message, or no navigation controller: nothing.
    ViewController alone;
    WaitingView::startToolbarWaitingWithSpiner(&alone, true, QStringLiteral("alone"));
    WaitingView::startToolbarWaitingWithSpiner(first, true, QString());
    WaitingView::startToolbarWaitingWithSpiner(first, true, QStringLiteral(""));
    EXPECT_FALSE(WaitingView::toolbarItem(&alone));
    EXPECT_TRUE(WaitingView::toolbarItems(&navigation).isEmpty());
    // The toolbar is visible only while it holds an item: hidden here, shown with the first
    // message, hidden again after the last one is removed.
    EXPECT_FALSE(toolbar->isVisible());

    WaitingView::startToolbarWaitingWithSpiner(first, true, QStringLiteral("saving"));
    roll();
    QWidget* older = WaitingView::toolbarItem(first);
    ASSERT_TRUE(older);
    EXPECT_TRUE(toolbar->isVisible());
    // The item is centred in the 360 wide toolbar: (360 - 180) / 2 = 90.
    EXPECT_EQ(older->geometry(), QRect(90, 0, 180, NavigationController::kToolbarHeight));

    WaitingView::startToolbarWaitingWithSpiner(second, false, QStringLiteral("word ").repeated(40));
    roll();
    QWidget* newer = WaitingView::toolbarItem(second);
    ASSERT_TRUE(newer);
    // The list runs from oldest to newest. Both items stay in it although only the newest is
    // rolled into view.
    EXPECT_EQ(WaitingView::toolbarItems(&navigation), (QList<QWidget*>{older, newer}));
    EXPECT_EQ(newer->geometry().y(), 0);
    EXPECT_EQ(older->geometry().y(), -NavigationController::kToolbarHeight); // rolled up out of sight
    auto* label = newer->findChild<QLabel*>();
    EXPECT_LE(label->text().split(QLatin1Char('\n')).size(), WaitingView::kToolbarMaxLines);

    // A QPointer turns null when its widget is destroyed, so the deletion can be checked without
    // touching freed memory.
    QPointer<QWidget> gone(newer);
    WaitingView::stopToolbarWaiting(second);
    roll();
    // Runs any deletion still pending from deleteLater, so the check does not depend on whether
    // the wait has already done so.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(gone);
    EXPECT_EQ(WaitingView::toolbarItems(&navigation), QList<QWidget*>{older});
    EXPECT_TRUE(older->isVisible());
    EXPECT_EQ(older->geometry().y(), 0);

    WaitingView::stopToolbarWaiting(first);
    roll();
    EXPECT_TRUE(WaitingView::toolbarItems(&navigation).isEmpty());
    EXPECT_FALSE(toolbar->isVisible());
    WaitingView::stopToolbarWaiting(first); // nothing left: nothing happens
}

// Records the notifications by name in the order they come, so a test can compare the whole
// sequence. The widget handed over is not kept.
class Delegate : public RevealDelegate {
public:
    void borderViewWillOpen(QWidget*) override { calls << QStringLiteral("willOpen"); }
    void borderViewDidOpen(QWidget*) override { calls << QStringLiteral("didOpen"); }
    void borderViewWillClose(QWidget*) override { calls << QStringLiteral("willClose"); }
    void borderViewDidClose(QWidget*) override { calls << QStringLiteral("didClose"); }
    QStringList calls;
};

// A screen in a navigation stack with a 70-point right panel.
class RevealTest : public ::testing::Test {
protected:
    // The stack is sized, shown and given its events before anything is revealed, so positions are
    // read from a laid out window. The panel is only created here; a test decides when to attach
    // it.
    void SetUp() override {
        screen = new ViewController;
        navigation = std::make_unique<NavigationController>(screen);
        navigation->resize(360, 640);
        navigation->show();
        QCoreApplication::processEvents();
        panel = new QWidget;
        panel->resize(70, 640);
        reveal = RevealController::of(screen);
        delegate = std::make_shared<Delegate>();
        reveal->setRevealDelegate(delegate);
    }
    // The offset of the whole content, read from the navigation bar: 0 while the panel is covered,
    // -70 when the content has moved left by the panel's full width.
    int contentX() const { return navigation->navigationBar()->x(); }
    // Covers a bounce followed by a settling move, plus 80 ms of slack, with the event loop
    // running so that the animations can finish.
    void settle() {
        QTest::qWait(RevealController::kBounceMilliseconds + RevealController::kSettleMilliseconds + 80);
    }

    ViewController* screen = nullptr;
    std::unique_ptr<NavigationController> navigation;
    QWidget* panel = nullptr;
    RevealController* reveal = nullptr;
    std::shared_ptr<Delegate> delegate;
};

TEST_F(RevealTest, TheBorderPanNeedsAPanelAndIsRemovedOnce) {
    reveal->setPanGestureOnBorderSlide(true);
    EXPECT_FALSE(reveal->hasBorderSlide());
    reveal->addRightView(panel);
    reveal->setPanGestureOnBorderSlide(true);
    EXPECT_TRUE(reveal->hasBorderSlide());
    reveal->setPanGestureOnBorderSlide(false);
    EXPECT_FALSE(reveal->hasBorderSlide());
    reveal->setPanGestureOnBorderSlide(false);
    EXPECT_FALSE(reveal->hasBorderSlide());
    delete panel;
}

TEST_F(RevealTest, RevealingByCallAnswersWhetherItChangedAnything) {
    EXPECT_FALSE(reveal->revealRightWithAnimation(false)); // no panel
    reveal->addRightView(panel);
    // The panel is put against the right edge: 360 - 70 = 290. It stays there when revealed; the
    // content moves instead.
    EXPECT_EQ(panel->geometry(), QRect(290, 0, 70, 640));
    EXPECT_FALSE(reveal->revealCenterWithAnimation(false));
    EXPECT_TRUE(reveal->revealRightWithAnimation(false));
    EXPECT_EQ(contentX(), -70);
    EXPECT_EQ(panel->x(), 290);
    // Drops the notifications of the opening, so that the list shows first that a repeated reveal
    // sends none and then just those of the close.
    delegate->calls.clear();
    EXPECT_FALSE(reveal->revealRightWithAnimation(false));
    EXPECT_TRUE(delegate->calls.isEmpty());
    EXPECT_TRUE(reveal->revealCenterWithAnimation(false));
    EXPECT_EQ(contentX(), 0);
    EXPECT_EQ(delegate->calls, (QStringList{QStringLiteral("willClose"), QStringLiteral("didClose")}));
}

TEST_F(RevealTest, ClosingWithAnimationOvershootsThenRestsInPlace) {
    reveal->addRightView(panel);
    reveal->revealRightWithAnimation(false);
    reveal->revealCenterWithAnimation(true);
    // Starts at the open position, so the maximum can only grow as the content moves right.
    int furthest = -70;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 400) {
        furthest = std::max(furthest, contentX());
        // Short turns of at most 5 ms sample the position often enough to catch the brief
        // overshoot, which has to stay within 1 to 5 pixels.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_GT(furthest, 0);
    EXPECT_LE(furthest, 5);
    EXPECT_EQ(contentX(), 0);
}

TEST_F(RevealTest, OnlyABorderTouchStartsADragWhileThePanelIsCovered) {
    reveal->addRightView(panel);
    EXPECT_FALSE(reveal->shouldReceiveTouchAt(180));
    // 300 lies above the covered panel, which spans 290 to 359, and is still refused: the strip
    // that accepts a touch is narrower than the panel.
    EXPECT_FALSE(reveal->shouldReceiveTouchAt(300));
    EXPECT_TRUE(reveal->shouldReceiveTouchAt(330));
    reveal->revealRightWithAnimation(false);
    EXPECT_TRUE(reveal->shouldReceiveTouchAt(10));
}

TEST_F(RevealTest, ADragOpensPastHalfThePanelAndClosesShortOfIt) {
    reveal->addRightView(panel);
    struct Case {
        double release;
        bool opens;
    };
    // Half the panel is 35, so -30 falls back and -40 opens. -200 opens too, with the content held
    // at -70 during the drag.
    for (const Case c : {Case{-30, false}, Case{-40, true}, Case{-200, true}}) {
        reveal->touchesBeganWithPadding(0, 340);
        reveal->touchesMovedWithPadding(c.release);
        EXPECT_EQ(contentX(), std::max(-70, int(c.release))) << c.release; // never past the panel's width
        reveal->touchesEndedWithPadding(c.release);
        settle();
        EXPECT_EQ(reveal->isRevealed(panel), c.opens) << c.release;
        EXPECT_EQ(contentX(), c.opens ? -70 : 0) << c.release;
        // Puts the content back at once, so the next case starts from a covered panel.
        reveal->revealCenterWithAnimation(false);
    }
}

TEST_F(RevealTest, DraggingAnOpenPanelAwayFromItStopsAtTheRestingPlace) {
    reveal->addRightView(panel);
    reveal->revealRightWithAnimation(false);
    reveal->touchesBeganWithPadding(0, 100);
    reveal->touchesMovedWithPadding(150);
    // From -70 a move of 150 would end at 80; the content stops at 0 and uncovers nothing on its
    // left.
    EXPECT_EQ(contentX(), 0);
    reveal->touchesEndedWithPadding(150);
    settle();
    EXPECT_FALSE(reveal->isRevealed(panel));
}

TEST_F(RevealTest, AMouseDragFromTheRightBorderUncoversThePanel) {
    reveal->addRightView(panel);
    reveal->setPanGestureOnBorderSlide(true);
    QWidget* content = navigation->contentView();
    const QPoint start(content->width() - 5, 200);
    QTest::mousePress(screen, Qt::LeftButton, {}, start);
    // Six moves end 60 to the left, past half of the 70 wide panel, so the release opens it.
    for (int dx = 10; dx <= 60; dx += 10) {
        // A move event names no button as its cause and carries the held one in its button state,
        // by which a drag differs from a hover.
        QMouseEvent move(QEvent::MouseMove, start - QPoint(dx, 0), screen->mapToGlobal(start - QPoint(dx, 0)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(screen, &move);
    }
    QTest::mouseRelease(screen, Qt::LeftButton, {}, start - QPoint(60, 0));
    settle();
    EXPECT_TRUE(reveal->isRevealed(panel));
    EXPECT_EQ(contentX(), -70);
}

} // namespace
} // namespace sondrel::test
