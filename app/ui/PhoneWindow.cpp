/*
 * A window of fixed size that shows one root widget over its whole area, puts the signed-in name
 * in its title and reports activation changes as a signal.
 */
#include "app/ui/PhoneWindow.h"

#include "app/ui/AppImages.h"

#include <QEvent>

namespace sondrel {

PhoneWindow::PhoneWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PhoneWindow"));
    setFixedSize(kWidth, kHeight);
    setSignedInName(QString());
    setWindowIcon(QIcon(AppImages::applicationIcon(64)));
    setAutoFillBackground(true);
}

void PhoneWindow::setSignedInName(const QString& name) {
    QString title = QLatin1String(kTitle);
    if (!name.isEmpty()) {
        title += QStringLiteral(" \u2014 ") + name;
    }
    setWindowTitle(title);
}

void PhoneWindow::setRootWidget(QWidget* root) {
    // Without this return, setting the current root again would schedule the widget in use for
    // deletion.
    if (root_ == root) {
        return;
    }
    if (root_) {
        root_->hide();
        root_->deleteLater();
    }
    root_ = root;
    if (root_) {
        root_->setParent(this);
        root_->setGeometry(rect());
        root_->show();
        // Placed beneath the window's other children, so whatever already lies over the screens
        // stays on top when the root changes.
        root_->lower();
    }
}

void PhoneWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        Q_EMIT activeChanged(isActiveWindow());
    }
}

} // namespace sondrel
