#pragma once

#include <QList>
#include <QString>

class QWidget;

namespace sondrel {

// The waiting overlay: a dimmed layer over a screen, with an optional spinner and a message, shown
// around blocking work. It takes the clicks meant for the widgets below it; the navigation bar,
// outside the screen, stays usable. Main thread only.
class WaitingView {
public:
    static constexpr const char* kSlotName = "WaitingView";
    static constexpr int kRunLoopMilliseconds = 10;
    static constexpr double kFontPoints = 18.0;
    static constexpr int kMaxLines = 3;
    // The toolbar form: small messages stacked in the navigation controller's toolbar, the newest
    // showing; each rolls in and out of sight.
    static constexpr const char* kToolbarSlotName = "WaitingToolbar";
    static constexpr const char* kToolbarStackName = "WaitingToolbarArray";
    static constexpr int kToolbarRollMilliseconds = 700;
    static constexpr double kToolbarFontPoints = 12.0;
    static constexpr int kToolbarMaxLines = 2;
    static constexpr int kToolbarSpinnerSize = 20;

    WaitingView() = delete;

    // Replaces an overlay already shown; runs the event loop briefly so that it is drawn before
    // the caller blocks.
    static void startViewWaitingWithSpiner(QWidget* controller, bool spinner, const QString& message);
    // Removes the overlay, if any; runs the event loop briefly in every case.
    static void stopViewWaiting(QWidget* controller);
    static bool isViewWating(const QWidget* controller);
    // The overlay shown over the controller, or null.
    static QWidget* overlay(const QWidget* controller);

    // Shows the message in the toolbar of the controller's navigation controller, rolling the item
    // showing there out of sight; nothing outside a navigation controller or for an empty message.
    // The controller's previous item goes first.
    static void startToolbarWaitingWithSpiner(QWidget* controller, bool spinner, const QString& message);
    // Removes the controller's item; when it was showing, the item below it rolls back in.
    static void stopToolbarWaiting(QWidget* controller);
    // The controller's toolbar item, or null.
    static QWidget* toolbarItem(const QWidget* controller);
    // The items stacked in the navigation controller's toolbar, the showing one last.
    static QList<QWidget*> toolbarItems(const QWidget* navigationController);
};

} // namespace sondrel
