/*
 * Slides the content of a container sideways to uncover a panel lying behind it on the left or
 * right. Adding a panel records the geometry of the container's direct children as their resting
 * places, and moves are computed from these records, so repeated moves do not add up. With the
 * border slide on, an application-wide event filter turns a press near the border into a began,
 * moved, ended sequence, which leaves the panel fully open or closed. Running moves are kept in
 * one list, so that the loss of a panel can stop them.
 */
#include "app/ui/RevealController.h"

#include "app/ui/NavigationController.h"
#include "app/ui/ViewController.h"
#include "platform/runloop/RaceAnnotations.h"

#include <QApplication>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QWidget>
#include <cmath>
#include <utility>

namespace sondrel {

RevealController::RevealController(QWidget* controller) : QObject(controller), controller_(controller) {
    setObjectName(QLatin1String(kSlotName));
}

// The instance is found again by its object name among the direct children, so a second call
// returns the same one and a nested screen's instance is not picked up. A null controller gives
// null.
RevealController* RevealController::of(QWidget* controller) {
    if (!controller) {
        return nullptr;
    }
    if (auto* existing = controller->findChild<RevealController*>(QLatin1String(kSlotName),
                                                                  Qt::FindDirectChildrenOnly)) {
        return existing;
    }
    return new RevealController(controller);
}

QWidget* RevealController::container() const {
    if (auto* screen = qobject_cast<ViewController*>(controller_)) {
        if (screen->navigationController()) {
            return screen->navigationController();
        }
    }
    return controller_->parentWidget();
}

void RevealController::addLeftView(QWidget* view) {
    QWidget* box = container();
    if (!view || !box) {
        return;
    }
    view->setParent(box);
    view->setGeometry(0, 0, view->width(), box->height());
    left_ = view;
    addView(view);
}

// The panel keeps its own width and height, so both must be set before the call; its left edge
// follows from the width. In a box 360 wide, a panel of 240 is placed at x = 120.
void RevealController::addRightView(QWidget* view) {
    QWidget* box = container();
    if (!view || !box) {
        return;
    }
    view->setParent(box);
    view->setGeometry(box->width() - view->width(), 0, view->width(), view->height());
    addView(view);
    right_ = view;
}

void RevealController::addView(QWidget* view) {
    revealed_[view] = false;
    // A panel may go with its screen while the content still moves for it: the moves end with it,
    // before a later step of them starts on a panel that is gone.
    connect(view, &QObject::destroyed, this, &RevealController::panelDestroyed);
    view->show();
    view->lower();
    storeBackFrame();
}

// Takes the present geometry as the resting place, so panels must be added while the content is
// not slid aside. A child that joins the container later has no entry, and the moves leave it
// where it is.
void RevealController::storeBackFrame() {
    oldFrames_.clear();
    for (QWidget* child : container()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        oldFrames_[child] = child->geometry();
    }
}

bool RevealController::isRevealed(const QWidget* panel) const {
    return panel && revealed_.value(panel, false);
}

// Switching on without a panel does nothing, so the panels come first. Switching off during a drag
// also forgets the press, so that a later switch-on does not continue it.
void RevealController::setPanGestureOnBorderSlide(bool on) {
    if (on) {
        if (!left_ && !right_) {
            return;
        }
        if (!borderSlide_) {
            qApp->installEventFilter(this);
        }
        borderSlide_ = true;
        return;
    }
    if (borderSlide_) {
        qApp->removeEventFilter(this);
        borderSlide_ = false;
        pressed_ = false;
        dragging_ = false;
    }
}

// A closed panel opens from the outer tenth on its side, an open one can be dragged from anywhere.
// At a width of 360 the right panel takes x from 324 up and the left one x up to 36.
bool RevealController::shouldReceiveTouchAt(double x) const {
    const double w = controller_->width();
    if (right_) {
        if (isRevealed(right_) || x >= 9.0 * w / 10.0) {
            return true;
        }
    }
    if (left_) {
        return isRevealed(left_) || x <= w / 10.0;
    }
    return false;
}

// Drag events are watched, never taken: the widget under the finger keeps its own press and release.
bool RevealController::eventFilter(QObject* watched, QEvent* event) {
    // Filtering the whole application, this sees the functions other threads post to the main run
    // loop before the loop takes them over: taken over here, before their type is read.
    tavmesh::platform::takeOver(event);
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* box = container();
    if (!widget || (widget != controller_ && !controller_->isAncestorOf(widget) &&
                    !(box && box->isAncestorOf(widget)))) {
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    // A move reports no button of its own, so the left-button test applies to press and release
    // alone.
    if (mouse->button() != Qt::LeftButton && type != QEvent::MouseMove) {
        return false;
    }
    const QPoint global = mouse->globalPosition().toPoint();
    const QPoint local = controller_->mapFromGlobal(global);
    if (type == QEvent::MouseButtonPress) {
        // Qt offers an unaccepted press to the parents in turn and this filter sees it again each
        // time; the first sighting counts.
        if (pressed_) {
            return false;
        }
        pressed_ = shouldReceiveTouchAt(local.x());
        dragging_ = false;
        pressGlobal_ = global;
        return false;
    }
    if (!pressed_) {
        return false;
    }
    const double t = global.x() - pressGlobal_.x();
    if (type == QEvent::MouseMove) {
        if (!dragging_ && std::abs(t) >= kDragStartDistance) {
            dragging_ = true;
            // The drag starts at the press and not at the current place, so the distance passed
            // before it was recognised counts: the first step already shifts the content by 8 or
            // more.
            touchesBeganWithPadding(0, controller_->mapFromGlobal(pressGlobal_).x());
        }
        if (dragging_) {
            touchesMovedWithPadding(t);
        }
        return false;
    }
    if (dragging_) {
        touchesEndedWithPadding(t);
    }
    pressed_ = false;
    dragging_ = false;
    return false;
}

// For an open panel, records the translation at which the content would be back at rest. With an
// open right panel of 240 that is 240: a drag of t = 100 then gives 100 - 240 = -140, so the
// content has come back 100 of its 240.
void RevealController::touchesBeganWithPadding(double t, double location) {
    (void)location;
    double s = t;
    if (right_) {
        if (isRevealed(right_)) {
            s += right_->width();
        }
        padding_[right_] = s;
    }
    if (left_) {
        if (isRevealed(left_)) {
            s -= left_->width();
        }
        padding_[left_] = s;
    }
}

// An open panel is the one being dragged, the right before the left. With neither open it returns
// null, and the caller picks a side by the direction of the drag.
QWidget* RevealController::draggedPanel(double* padding) const {
    QWidget* target = nullptr;
    if (right_) {
        *padding = padding_.value(right_);
        if (isRevealed(right_)) {
            target = right_;
        }
    }
    if (!target && left_) {
        *padding = padding_.value(left_);
        if (isRevealed(left_)) {
            target = left_;
        }
    }
    return target;
}

void RevealController::touchesMovedWithPadding(double t) {
    if (!left_ && !right_) {
        return;
    }
    double s = 0;
    QWidget* target = draggedPanel(&s);
    const double d = t - s;
    if (!target) {
        if (d > 0 && left_) {
            target = left_;
        } else if (d < 0 && right_) {
            target = right_;
        } else {
            return;
        }
    }
    // revealView marks the panel as open from the first step, so the next move finds it through
    // draggedPanel and keeps to it, even when the finger turns back past the start.
    revealView(target, d, false);
}

void RevealController::touchesEndedWithPadding(double t) {
    if (!left_ && !right_) {
        return;
    }
    double s = 0;
    QWidget* target = draggedPanel(&s);
    if (!target) {
        return;
    }
    const double d = t - s;
    double o = d;
    if ((target == right_ && d > 0) || (target == left_ && d < 0)) {
        o = 0;
    }
    // More than half the panel's width must be uncovered for it to stay: of 240, a pull of 130
    // opens it fully and one of 100 springs back. A pull to the wrong side counts as 0 and closes.
    if (std::abs(o) > target->width() / 2.0) {
        revealView(target, target == right_ ? -target->width() : target->width(), true);
    } else {
        revealCenterWithAnimation(true);
    }
}

// Targets are the stored frames plus the offset. With a duration of 0 the geometry is set at once,
// as a drag needs; otherwise the animations have no start value and so set out from where each
// child is at that moment.
void RevealController::moveContent(QWidget* except, double offset, int milliseconds, bool includeExcept) {
    QWidget* box = container();
    if (!box) {
        return;
    }
    auto* group = milliseconds > 0 ? new QParallelAnimationGroup(box) : nullptr;
    for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if ((child == except && !includeExcept) || !oldFrames_.contains(child)) {
            continue;
        }
        const QRect target = oldFrames_.value(child).translated(int(std::lround(child == except ? 0 : offset)), 0);
        if (!group) {
            child->setGeometry(target);
            continue;
        }
        auto* animation = new QPropertyAnimation(child, "geometry", group);
        animation->setDuration(milliseconds);
        animation->setEndValue(target);
        group->addAnimation(animation);
    }
    if (group) {
        start(group);
    }
}

void RevealController::start(QAbstractAnimation* animation) {
    running_.removeAll(nullptr);
    running_.append(animation);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void RevealController::panelDestroyed(QObject* panel) {
    stopAnimations();
    // The panel's widget part is gone by now: the pointer serves as a key and for comparison.
    revealed_.remove(static_cast<QWidget*>(panel));
    if (isRevealed(left_) || isRevealed(right_)) {
        return;
    }
    // The content rests where it belongs, as the stopped moves would have left it.
    QWidget* box = container();
    if (!box) {
        return;
    }
    for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child != panel && oldFrames_.contains(child)) {
            child->setGeometry(oldFrames_.value(child));
        }
    }
}

void RevealController::stopAnimations() {
    // The list is emptied first, so that stopping an animation cannot change it under the loop.
    const QList<QPointer<QAbstractAnimation>> running = std::exchange(running_, {});
    for (const auto& animation : running) {
        if (animation) {
            animation->stop();
        }
    }
}

void RevealController::revealView(QWidget* panel, double padding, bool animated) {
    revealed_[panel] = true;
    const double width = panel->width();
    // Limits the slide to the panel's width and to its own side: for a right panel of 240, -300
    // becomes -240 and +20 becomes 0.
    if (std::abs(padding) > width) {
        padding = padding < 0 ? -width : width;
    }
    double offset = padding;
    if ((panel == right_ && padding > 0) || (panel == left_ && padding < 0)) {
        offset = 0;
    }
    moveContent(panel, offset, animated ? kMoveMilliseconds : 0, false);
}

bool RevealController::revealRightWithAnimation(bool animated) {
    if (!right_ || isRevealed(right_)) {
        return false;
    }
    QWidget* panel = right_;
    if (delegate_) {
        delegate_->borderViewWillOpen(panel);
    }
    // Closes the other panel first, so that two are not open together. If animated, the move has
    // merely begun when borderViewDidOpen is called.
    revealCenterWithAnimation(animated);
    revealView(panel, -panel->width(), animated);
    if (delegate_) {
        delegate_->borderViewDidOpen(panel);
    }
    return true;
}

bool RevealController::revealLeftWithAnimation(bool animated) {
    if (!left_ || isRevealed(left_)) {
        return false;
    }
    QWidget* panel = left_;
    if (delegate_) {
        delegate_->borderViewWillOpen(panel);
    }
    revealCenterWithAnimation(animated);
    revealView(panel, panel->width(), animated);
    if (delegate_) {
        delegate_->borderViewDidOpen(panel);
    }
    return true;
}

// Returns false when nothing was open. The overshoot goes on in the direction of the return: +5
// after a right panel, whose content comes back from the left, and -5 after a left one. The panel
// itself joins in the settling alone.
bool RevealController::revealCenterWithAnimation(bool animated) {
    QWidget* panel = nullptr;
    double bounce = 0;
    if (isRevealed(right_)) {
        revealed_[right_] = false;
        panel = right_;
        bounce = kBounce;
    }
    if (isRevealed(left_)) {
        revealed_[left_] = false;
        panel = left_;
        bounce = -kBounce;
    }
    if (!panel) {
        return false;
    }
    if (delegate_) {
        delegate_->borderViewWillClose(panel);
    }
    QWidget* box = container();
    if (animated && box) {
        // Overshoot the resting place by a few points in the direction of the move, then settle.
        auto* sequence = new QSequentialAnimationGroup(box);
        auto* overshoot = new QParallelAnimationGroup(sequence);
        auto* settle = new QParallelAnimationGroup(sequence);
        for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!oldFrames_.contains(child)) {
                continue;
            }
            if (child != panel) {
                auto* out = new QPropertyAnimation(child, "geometry", overshoot);
                out->setDuration(kBounceMilliseconds);
                out->setEndValue(oldFrames_.value(child).translated(int(bounce), 0));
                overshoot->addAnimation(out);
            }
            auto* back = new QPropertyAnimation(child, "geometry", settle);
            back->setDuration(kSettleMilliseconds);
            back->setEndValue(oldFrames_.value(child));
            settle->addAnimation(back);
        }
        sequence->addAnimation(overshoot);
        sequence->addAnimation(settle);
        start(sequence);
    } else {
        moveContent(nullptr, 0, 0, true);
    }
    if (delegate_) {
        delegate_->borderViewDidClose(panel);
    }
    return true;
}

} // namespace sondrel
