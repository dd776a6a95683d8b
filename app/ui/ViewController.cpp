/*
 * Base of the screens: it holds the title, the bar item and the link to the navigation stack, and
 * provides empty hooks for subclasses to override. Loading is put off until loadViewIfNeeded is
 * first called.
 */
#include "app/ui/ViewController.h"

#include "app/ui/NavigationController.h"
#include "app/ui/Storyboard.h"

namespace sondrel {

ViewController::ViewController(QWidget* parent) : QWidget(parent) {}

ViewController::~ViewController() {
    // The item may have been made without a parent, as the about screen's button is. Deleting null
    // does nothing.
    delete rightBarItem_.data();
}

void ViewController::setTitle(const QString& title) {
    title_ = title;
    Q_EMIT titleChanged(title_);
}

NavigationController* ViewController::navigationController() const {
    return qobject_cast<NavigationController*>(navigationController_.data());
}

void ViewController::setNavigationController(NavigationController* navigationController) {
    navigationController_ = navigationController;
}

void ViewController::loadViewIfNeeded() {
    if (loaded_) {
        return;
    }
    // Set before the call, so a viewDidLoad that reaches this method again does not recurse.
    loaded_ = true;
    viewDidLoad();
}

void ViewController::viewDidLoad() {}
void ViewController::viewWillAppear() {}
void ViewController::viewDidAppear() {}
void ViewController::viewWillDisappear() {}

void ViewController::setRightBarItem(QWidget* item) {
    rightBarItem_ = item;
}

void ViewController::performSegueWithIdentifier(const QString& identifier) {
    Storyboard::performSegue(this, identifier);
}

void ViewController::prepareForSegue(const QString& identifier, ViewController* destination) {
    (void)identifier;
    (void)destination;
}

} // namespace sondrel
