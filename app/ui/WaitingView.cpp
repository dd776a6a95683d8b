/*
 * Shows waiting messages in two forms: a dimming overlay laid over a screen, and small items
 * stacked in a navigation controller's toolbar. The state hangs on the widgets themselves as named
 * child objects, which the functions find again by name and which are destroyed with their
 * parents. Starting an overlay first removes the one before it, and both start and stop run the
 * event loop briefly so that the change is painted. Starting a toolbar item pushes it on the stack
 * and rolls the previous one out; stopping it takes it off and, if it was on top, rolls the one
 * below back in.
 */
#include "app/ui/WaitingView.h"

#include "app/ui/ActivityIndicator.h"
#include "app/ui/NavigationController.h"
#include "app/ui/ViewController.h"

#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTextLayout>
#include <QWidget>

namespace sondrel {

namespace {

// Handles pending events for at most 10 ms and returns sooner when none are left. Handlers, those
// for user input too, run inside this call, so start and stop can be re-entered from here.
void runLoopBriefly() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, WaitingView::kRunLoopMilliseconds);
}

// The text as it fits in at most maxLines lines of the width, its tail cut with an ellipsis.
QString fitToLines(const QString& text, const QFont& font, int width, int maxLines) {
    if (text.isEmpty() || width <= 0) {
        return text;
    }
    QTextLayout layout(text, font);
    layout.beginLayout();
    QList<std::pair<int, int>> lines;
    // Lays out one line more than allowed, as only that tells overflowing text from text that just
    // fits: with maxLines 3, a fourth line means the text must be cut.
    while (lines.size() <= maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    // Text that fits goes back without added breaks; the label's own word wrap divides it.
    if (lines.size() <= maxLines) {
        return text;
    }
    QStringList kept;
    for (int i = 0; i < maxLines - 1; ++i) {
        kept.append(text.mid(lines.at(i).first, lines.at(i).second).trimmed());
    }
    // The last line takes all the remaining text, not only its own part, so that the elision has
    // something to cut. Line breaks become spaces first, since elidedText measures a single line.
    const QString rest = text.mid(lines.at(maxLines - 1).first).simplified();
    kept.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
    return kept.join(QLatin1Char('\n'));
}

// The stack of a navigation controller's toolbar items, kept on the toolbar.
class ToolbarStack : public QObject {
public:
    explicit ToolbarStack(QWidget* toolbar) : QObject(toolbar) { setObjectName(QLatin1String(WaitingView::kToolbarStackName)); }
    // Oldest first, the showing item last. An entry turns null when its widget is destroyed, so
    // nulls are removed before last() is used.
    QList<QPointer<QWidget>> items;
    // The item that last rolled out of sight; it is hidden at the next roll.
    QPointer<QWidget> objectToRemove;
};

// A controller's own item and the navigation controller it was shown in, kept on the controller.
class ToolbarSlot : public QObject {
public:
    explicit ToolbarSlot(QObject* controller) : QObject(controller) { setObjectName(QLatin1String(WaitingView::kToolbarSlotName)); }
    QPointer<QWidget> item;
    // Remembered at the start, so that the stop finds the toolbar holding the item even if the
    // controller has since been given another navigation controller.
    QPointer<NavigationController> navigation;
};

// The cast rests on the name alone: the items in the toolbar carry kToolbarSlotName, so they are
// not mistaken for the stack.
ToolbarStack* stackOf(const QWidget* toolbar, bool make) {
    auto* stack = static_cast<ToolbarStack*>(
        toolbar->findChild<QObject*>(QLatin1String(WaitingView::kToolbarStackName), Qt::FindDirectChildrenOnly));
    if (!stack && make) {
        stack = new ToolbarStack(const_cast<QWidget*>(toolbar));
    }
    return stack;
}

// Without make, null means that the controller has had no toolbar item yet; queries and stops then
// leave no slot behind.
ToolbarSlot* slotOf(const QWidget* controller, bool make) {
    auto* slot = static_cast<ToolbarSlot*>(
        controller->findChild<QObject*>(QLatin1String(WaitingView::kToolbarSlotName), Qt::FindDirectChildrenOnly));
    if (!slot && make) {
        slot = new ToolbarSlot(const_cast<QWidget*>(controller));
    }
    return slot;
}

// The animation belongs to the item and deletes itself when it stops, so the returned pointer is
// good only while it runs.
QPropertyAnimation* roll(QWidget* item, const QRect& from, const QRect& to) {
    auto* animation = new QPropertyAnimation(item, "geometry", item);
    animation->setDuration(WaitingView::kToolbarRollMilliseconds);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

// Rolls the showing item up out of the toolbar; the one that rolled out before is hidden now.
QPropertyAnimation* rollOut(ToolbarStack* stack, QWidget* item) {
    if (stack->objectToRemove && stack->objectToRemove != item) {
        stack->objectToRemove->hide();
    }
    stack->objectToRemove = item;
    // Starts from where the item is now, so one still rolling in turns back without a jump. With a
    // height of 44, an item at y 0 ends at y -44, clipped by the toolbar.
    const QRect now = item->geometry();
    return roll(item, now, now.translated(0, -now.height()));
}

// Rolls an item up into its place from below the toolbar.
void rollIn(QWidget* item, const QRect& place) {
    item->show();
    item->raise();
    roll(item, place.translated(0, place.height()), place);
}

// The middle half of the toolbar: a width of 400 gives x 100 and width 200.
QRect itemPlace(const QWidget* toolbar) {
    const int width = toolbar->width();
    return QRect(width / 4, 0, width / 2, toolbar->height());
}

} // namespace

QWidget* WaitingView::overlay(const QWidget* controller) {
    if (!controller) {
        return nullptr;
    }
    return controller->findChild<QWidget*>(QLatin1String(kSlotName), Qt::FindDirectChildrenOnly);
}

bool WaitingView::isViewWating(const QWidget* controller) {
    return overlay(controller) != nullptr;
}

void WaitingView::startViewWaitingWithSpiner(QWidget* controller, bool spinner, const QString& message) {
    if (!controller) {
        return;
    }
    stopViewWaiting(controller);
    const QRect bounds = controller->rect();
    auto* view = new QWidget(controller);
    view->setObjectName(QLatin1String(kSlotName));
    view->setGeometry(bounds);
    view->setAttribute(Qt::WA_StyledBackground);
    // The selector is kSlotName spelled out and must change with it. It keeps the dimming to this
    // widget; without it the children would be given the background too.
    view->setStyleSheet(QStringLiteral("#WaitingView { background: rgba(0, 0, 0, 128); }"));

    if (spinner) {
        auto* indicator = new ActivityIndicator(view);
        indicator->move(bounds.center() - QPoint(indicator->width() / 2, indicator->height() / 2));
        indicator->startAnimating();
    }

    auto* label = new QLabel(view);
    label->setObjectName(QStringLiteral("WaitingMessage"));
    label->resize(int(bounds.width() * 0.5), int(bounds.height() * 0.25));
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(kFontPoints);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    // Centred across, with its middle a third of the way down: in 400 x 600 the label is 200 x 150
    // and stands at (100, 125).
    label->move(int(bounds.width() * 0.5) - label->width() / 2, bounds.height() / 3 - label->height() / 2);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    auto* shadow = new QGraphicsDropShadowEffect(label);
    shadow->setColor(Qt::black);
    shadow->setOffset(0, -1.0);
    shadow->setBlurRadius(0);
    label->setGraphicsEffect(shadow);
    // Comes after the font and size are set, as the line breaks are worked out from both.
    label->setText(fitToLines(message, font, label->width(), kMaxLines));

    view->show();
    view->raise();
    runLoopBriefly();
}

void WaitingView::stopViewWaiting(QWidget* controller) {
    if (QWidget* view = overlay(controller)) {
        // Hidden before it loses its parent, which would otherwise make it a window of its own.
        // Detaching it means overlay() no longer finds it, though deleteLater() destroys it only
        // later.
        view->hide();
        view->setParent(nullptr);
        view->deleteLater();
    }
    runLoopBriefly();
}

} // namespace sondrel

namespace sondrel {

void WaitingView::startToolbarWaitingWithSpiner(QWidget* controller, bool spinner, const QString& message) {
    auto* screen = qobject_cast<ViewController*>(controller);
    NavigationController* navigation = screen ? screen->navigationController() : nullptr;
    // Checked before the stop below, so an empty message leaves the controller's present item in
    // place.
    if (!navigation || message.isEmpty()) {
        return;
    }
    stopToolbarWaiting(controller);
    QWidget* toolbar = navigation->toolbar();
    ToolbarSlot* slot = slotOf(controller, true);
    slot->navigation = navigation;

    const QRect place = itemPlace(toolbar);
    auto* item = new QWidget(toolbar);
    item->setObjectName(QLatin1String(kToolbarSlotName));
    item->setGeometry(place);
    if (spinner) {
        auto* indicator = new ActivityIndicator(item);
        indicator->setFixedSize(kToolbarSpinnerSize, kToolbarSpinnerSize);
        // Centres the spinner on x 20: at size 20 it covers 10 to 30, clear of the label that
        // starts at 40.
        indicator->move(20 - kToolbarSpinnerSize / 2, place.height() / 2 - kToolbarSpinnerSize / 2);
        indicator->startAnimating();
    }
    auto* label = new QLabel(item);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(kToolbarFontPoints);
    label->setFont(font);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    auto* shadow = new QGraphicsDropShadowEffect(label);
    shadow->setColor(Qt::darkGray);
    shadow->setOffset(0, -1.0);
    shadow->setBlurRadius(0);
    label->setGraphicsEffect(shadow);
    if (spinner) {
        label->setGeometry(40, 0, place.width() - 40, place.height());
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    } else {
        label->setGeometry(0, 0, place.width(), place.height());
        label->setAlignment(Qt::AlignCenter);
    }
    label->setText(fitToLines(message, font, label->width(), kToolbarMaxLines));

    ToolbarStack* stack = stackOf(toolbar, true);
    slot->item = item;
    stack->items.removeAll(nullptr);
    if (!stack->items.isEmpty()) {
        rollOut(stack, stack->items.last());
    }
    stack->items.append(item);
    // The toolbar may have been hidden when its last item rolled out.
    toolbar->show();
    toolbar->raise();
    rollIn(item, place);
}

void WaitingView::stopToolbarWaiting(QWidget* controller) {
    ToolbarSlot* slot = controller ? slotOf(controller, false) : nullptr;
    if (!slot || !slot->item || !slot->navigation) {
        return;
    }
    QWidget* toolbar = slot->navigation->toolbar();
    ToolbarStack* stack = stackOf(toolbar, false);
    QPointer<QWidget> item = slot->item;
    // Cleared at once, so toolbarItem() gives null while the item is still rolling out.
    slot->item = nullptr;
    if (!stack) {
        item->deleteLater();
        return;
    }
    stack->items.removeAll(nullptr);
    const bool showing = !stack->items.isEmpty() && stack->items.last() == item;
    stack->items.removeAll(item);
    // An item lower in the stack has already been rolled out, so it goes without animation and the
    // showing one stays.
    if (!showing) {
        item->deleteLater();
        return;
    }
    QPropertyAnimation* out = rollOut(stack, item);
    QPointer<ToolbarStack> guard(stack);
    // Whether the stack is empty is asked when the roll ends, not now: a message started in the
    // meantime keeps the toolbar visible. With the toolbar as context, the connection ends when it
    // is destroyed.
    QObject::connect(out, &QAbstractAnimation::finished, toolbar, [item, guard, toolbar] {
        if (item) {
            item->deleteLater();
        }
        if (guard && guard->items.isEmpty()) {
            toolbar->hide();
        }
    });
    // Must follow rollOut(). With A below B, starting B left A as objectToRemove, so rolling B out
    // hides A, and rollIn() then shows it again.
    if (!stack->items.isEmpty()) {
        rollIn(stack->items.last(), itemPlace(toolbar));
    }
}

QWidget* WaitingView::toolbarItem(const QWidget* controller) {
    ToolbarSlot* slot = controller ? slotOf(controller, false) : nullptr;
    return slot ? slot->item.data() : nullptr;
}

QList<QWidget*> WaitingView::toolbarItems(const QWidget* navigationController) {
    QList<QWidget*> items;
    auto* navigation = qobject_cast<const NavigationController*>(navigationController);
    ToolbarStack* stack = navigation ? stackOf(navigation->toolbar(), false) : nullptr;
    if (stack) {
        for (const auto& item : stack->items) {
            if (item) {
                items.append(item.data());
            }
        }
    }
    return items;
}

} // namespace sondrel
