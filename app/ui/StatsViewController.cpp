/*
 * Shows the application icon above a localized text, filled in when the view loads, and leaves
 * through a Done button in the navigation bar that takes the place of the back button.
 */
#include "app/ui/StatsViewController.h"

#include "app/ui/AppImages.h"
#include "app/ui/Localizable.h"
#include "app/ui/NavigationController.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace sondrel {

// The label exists from construction, so aboutText() is valid before loading, though its text is
// set only in viewDidLoad. The Done button has no parent here; the base class destructor deletes
// it as the right bar item.
StatsViewController::StatsViewController(QWidget* parent)
    : ViewController(parent), aboutText_(new QLabel(this)), done_(new QToolButton) {
    setObjectName(QStringLiteral("StatsViewController"));
}

void StatsViewController::viewDidLoad() {
    setTitle(QLatin1String(kTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 30, 24, 30);
    auto* icon = new QLabel(this);
    icon->setPixmap(AppImages::applicationIcon(72));
    icon->setAlignment(Qt::AlignCenter);
    aboutText_->setTextFormat(Qt::PlainText);
    aboutText_->setWordWrap(true);
    aboutText_->setStyleSheet(QStringLiteral("font-size: 15px; color: #222;"));
    aboutText_->setText(Localizable::text(kAboutKey));
    aboutText_->adjustSize();
    layout->addWidget(icon);
    layout->addSpacing(16);
    layout->addWidget(aboutText_);
    layout->addStretch(1);
    done_->setText(QLatin1String(kDoneTitle));
    done_->setStyleSheet(QStringLiteral("color: white; background: #40566c; border: none; padding: 4px 8px;"));
    setRightBarItem(done_);
    setHidesBackButton(true);
    connect(done_, &QToolButton::clicked, this, &StatsViewController::done);
}

void StatsViewController::done() {
    // Outside a navigation stack there is nothing to pop, and the click does nothing.
    if (navigationController()) {
        navigationController()->popViewController();
    }
}

} // namespace sondrel
