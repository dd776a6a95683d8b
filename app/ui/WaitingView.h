#pragma once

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

    WaitingView() = delete;

    // Replaces an overlay already shown; runs the event loop briefly so that it is drawn before
    // the caller blocks.
    static void startViewWaitingWithSpiner(QWidget* controller, bool spinner, const QString& message);
    // Removes the overlay, if any; runs the event loop briefly in every case.
    static void stopViewWaiting(QWidget* controller);
    static bool isViewWating(const QWidget* controller);
    // The overlay shown over the controller, or null.
    static QWidget* overlay(const QWidget* controller);
};

} // namespace sondrel
