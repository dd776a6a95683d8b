/*
 * Keeps the screens in a list whose last entry is the one shown, holds the same widgets in a
 * stacked widget, and fills the bar from that last entry. Push and pop both end in showTop, which
 * announces the appearance, makes the screen current, refreshes the bar and queues the did-appear
 * call. The entries are guarded pointers, so a screen destroyed elsewhere becomes null instead of
 * dangling.
 */
#include "app/ui/NavigationController.h"

#include "app/ui/ElidedLabel.h"
#include "app/ui/ViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

namespace sondrel {

// The bar is declared before the back button, title and layout, which take it as their parent
// while the members are being initialised; keep that order in the class.
NavigationController::NavigationController(ViewController* root, QWidget* parent)
    : QWidget(parent), bar_(new QWidget(this)), back_(new QPushButton(tr(kBackTitle), bar_)),
      title_(new ElidedLabel(bar_)), barLayout_(new QHBoxLayout(bar_)), toolbar_(new QWidget(this)),
      stack_(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("NavigationController"));
    bar_->setObjectName(QStringLiteral("NavigationBar"));
    bar_->setAutoFillBackground(true);
    bar_->setStyleSheet(QStringLiteral("#NavigationBar { background: #2b3a4a; } QLabel { color: white; "
                                       "font-weight: bold; font-size: 16px; } QPushButton { color: white; "
                                       "background: #40566c; border: none; padding: 4px 8px; border-radius: 4px; }"));
    stack_->setAutoFillBackground(true);
    toolbar_->setObjectName(QStringLiteral("Toolbar"));
    toolbar_->setAttribute(Qt::WA_StyledBackground);
    toolbar_->setStyleSheet(QStringLiteral("#Toolbar { background: #2b3a4a; }"));
    toolbar_->hide();
    barLayout_->setContentsMargins(6, 4, 6, 4);
    title_->setAlignment(Qt::AlignCenter);
    barLayout_->addWidget(back_);
    barLayout_->addWidget(title_, 1);
    connect(back_, &QPushButton::clicked, this, &NavigationController::popViewController);
    pushViewController(root);
}

QWidget* NavigationController::contentView() const {
    return stack_;
}

void NavigationController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    bar_->setGeometry(0, 0, width(), kBarHeight);
    stack_->setGeometry(0, kBarHeight, width(), height() - kBarHeight);
    // The toolbar overlaps the stack instead of shortening it: at a height of 480 the stack covers
    // 44 to 480 and the toolbar 436 to 480, so it has to be raised above the screens.
    toolbar_->setGeometry(0, height() - kToolbarHeight, width(), kToolbarHeight);
    toolbar_->raise();
}

ViewController* NavigationController::topViewController() const {
    return controllers_.isEmpty() ? nullptr : controllers_.last().data();
}

QList<ViewController*> NavigationController::viewControllers() const {
    QList<ViewController*> list;
    for (const auto& c : controllers_) {
        if (c) {
            list.append(c.data());
        }
    }
    return list;
}

void NavigationController::pushViewController(ViewController* controller) {
    if (!controller) {
        return;
    }
    // The old top is told before the new screen joins the list, while topViewController still
    // returns it.
    if (ViewController* top = topViewController()) {
        top->viewWillDisappear();
    }
    // Set before the view loads, so that loading code can already reach its navigation controller.
    controller->setNavigationController(this);
    controllers_.append(controller);
    stack_->addWidget(controller);
    controller->loadViewIfNeeded();
    connect(controller, &ViewController::titleChanged, this, [this] { updateBar(); });
    showTop(true);
}

void NavigationController::popViewController() {
    if (controllers_.size() < 2) {
        return;
    }
    // Taken off the list first, so showTop then finds the screen below as the top.
    QPointer<ViewController> top = controllers_.takeLast();
    if (top) {
        top->viewWillDisappear();
        stack_->removeWidget(top);
        top->hide();
        // Deletion waits for the event loop, because the pop may have been called from one of this
        // screen's own handlers.
        top->deleteLater();
    }
    showTop(true);
}

void NavigationController::showTop(bool appearing) {
    ViewController* top = topViewController();
    if (!top) {
        return;
    }
    if (appearing) {
        top->viewWillAppear();
    }
    stack_->setCurrentWidget(top);
    updateBar();
    if (appearing) {
        // After the push or pop has returned, as a screen appears once it is on screen.
        QPointer<ViewController> guard(top);
        // The screen may be popped and deleted before the timer fires; the guard is null then and
        // the call is dropped.
        QTimer::singleShot(0, this, [guard] {
            if (guard) {
                guard->viewDidAppear();
            }
        });
    }
}

void NavigationController::updateBar() {
    ViewController* top = topViewController();
    if (!top) {
        return;
    }
    title_->setFullText(top->title());
    back_->setVisible(controllers_.size() > 1 && !top->hidesBackButton());
    // An item is taken out only when the top screen has a different one, or none; a mere title
    // change leaves it in place.
    if (barItem_ && barItem_ != top->rightBarItem()) {
        barLayout_->removeWidget(barItem_);
        barItem_->hide();
    }
    barItem_ = top->rightBarItem();
    if (barItem_) {
        barItem_->setParent(bar_);
        barLayout_->addWidget(barItem_);
        barItem_->show();
    }
}

} // namespace sondrel
