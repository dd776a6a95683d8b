/*
 * Turns identifiers into newly made screens and puts them on display. A segue creates its
 * destination, lets the source fill it in, then either replaces the window's root with a new
 * navigation stack or pushes onto the source's own stack.
 */
#include "app/ui/Storyboard.h"

#include "app/ui/CreateChannelViewController.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/FindViewController.h"
#include "app/ui/NavigationController.h"
#include "app/ui/PhoneWindow.h"
#include "app/ui/RoomScreenViewController.h"
#include "app/ui/SettingsViewController.h"
#include "app/ui/StatsViewController.h"

namespace sondrel {

// The screen comes without a parent, so the caller owns it until it is handed on.
ViewController* Storyboard::instantiateViewControllerWithIdentifier(const QString& identifier) {
    if (identifier == QLatin1String(kLogToNavControler)) {
        return new CreateOrJoinViewController;
    }
    if (identifier == QLatin1String(kCreateToRoom) || identifier == QLatin1String(kFindToRoom)) {
        return new RoomScreenViewController;
    }
    if (identifier == QLatin1String(kMenuToCreate)) {
        return new CreateChannelViewController;
    }
    if (identifier == QLatin1String(kMenuToFind)) {
        return new FindViewController;
    }
    if (identifier == QLatin1String(kMenuToAbout)) {
        return new StatsViewController;
    }
    if (identifier == QLatin1String(kSettingsView)) {
        return new SettingsViewController;
    }
    return nullptr;
}

void Storyboard::performSegue(ViewController* source, const QString& identifier) {
    if (!source) {
        return;
    }
    ViewController* destination = instantiateViewControllerWithIdentifier(identifier);
    if (!destination) {
        return;
    }
    // Runs before the push, so the destination has its data by the time it is shown.
    source->prepareForSegue(identifier, destination);
    if (identifier == QLatin1String(kLogToNavControler)) {
        // The sign-in screen gives way to the menu's navigation stack.
        auto* window = qobject_cast<PhoneWindow*>(source->window());
        if (!window) {
            delete destination;
            return;
        }
        auto* navigation = new NavigationController(nullptr);
        navigation->setGeometry(window->rect());
        // Pushed first, so the window receives a stack that already holds the menu.
        navigation->pushViewController(destination);
        window->setRootWidget(navigation);
        return;
    }
    if (NavigationController* navigation = source->navigationController()) {
        navigation->pushViewController(destination);
        return;
    }
    // The source is on no stack, so nobody took the destination over and it would leak.
    delete destination;
}

} // namespace sondrel
