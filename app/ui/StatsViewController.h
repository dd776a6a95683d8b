/*
 * Declares a plain screen with one text and a Done button that returns to the previous screen.
 */
#pragma once

#include "app/ui/ViewController.h"

class QLabel;
class QToolButton;

namespace sondrel {

// The about screen.
class StatsViewController : public ViewController {
    Q_OBJECT
public:
    // A key looked up through Localizable, whereas the two titles below are shown as written.
    static constexpr const char* kAboutKey = "about";
    static constexpr const char* kTitle = "About";
    static constexpr const char* kDoneTitle = "Done";

    explicit StatsViewController(QWidget* parent = nullptr);

    QLabel* aboutText() const { return aboutText_; }
    void done();

protected:
    void viewDidLoad() override;

private:
    QLabel* aboutText_;
    QToolButton* done_;
};

} // namespace sondrel
