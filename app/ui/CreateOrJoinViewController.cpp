/*
 * Lays out the menu and ties each of its buttons to a segue. The constructor makes the widgets,
 * and viewDidLoad gives them their texts, places and click handlers. A click names only a
 * storyboard identifier, so this class needs to know nothing of the screens it leads to. done()
 * works the other way and goes back from a screen above the menu.
 */
#include "app/ui/CreateOrJoinViewController.h"

#include "app/ui/NavigationController.h"
#include "app/ui/Storyboard.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sondrel {

CreateOrJoinViewController::CreateOrJoinViewController(QWidget* parent)
    : ViewController(parent), choseCreateOrJoinLabel_(new QLabel(this)), create_(new QPushButton(this)),
      find_(new QPushButton(this)), about_(new QPushButton(this)) {
    setObjectName(QStringLiteral("CreateOrJoinViewController"));
}

void CreateOrJoinViewController::viewDidLoad() {
    setTitle(QLatin1String(kTitle));
    setStyleSheet(QStringLiteral("QPushButton { font-size: 18px; padding: 14px; border-radius: 8px;"
                                 " background: #40566c; color: white; }"
                                 "QLabel { font-size: 16px; color: #2b3a4a; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 40, 30, 40);
    choseCreateOrJoinLabel_->setText(QLatin1String(kLabelText));
    choseCreateOrJoinLabel_->setWordWrap(true);
    choseCreateOrJoinLabel_->setAlignment(Qt::AlignCenter);
    create_->setText(QLatin1String(kCreateTitle));
    find_->setText(QLatin1String(kFindTitle));
    about_->setText(QLatin1String(kAboutTitle));
    layout->addWidget(choseCreateOrJoinLabel_);
    layout->addSpacing(30);
    layout->addWidget(create_);
    layout->addSpacing(12);
    layout->addWidget(find_);
    // The stretch takes the spare height and so keeps the about button at the bottom.
    layout->addStretch(1);
    layout->addWidget(about_);
    // Passing this as the context ends the connection when the screen is destroyed, so the lambda
    // cannot run on a deleted screen.
    connect(create_, &QPushButton::clicked, this,
            [this] { performSegueWithIdentifier(QLatin1String(Storyboard::kMenuToCreate)); });
    connect(find_, &QPushButton::clicked, this,
            [this] { performSegueWithIdentifier(QLatin1String(Storyboard::kMenuToFind)); });
    connect(about_, &QPushButton::clicked, this,
            [this] { performSegueWithIdentifier(QLatin1String(Storyboard::kMenuToAbout)); });
}

void CreateOrJoinViewController::done() {
    // With the menu itself on top, or outside a navigation controller, nothing happens, so a
    // repeated call does not pop the menu.
    if (navigationController() && navigationController()->topViewController() != this) {
        navigationController()->popViewController();
    }
}

} // namespace sondrel
