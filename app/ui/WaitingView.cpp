#include "app/ui/WaitingView.h"

#include "app/ui/ActivityIndicator.h"

#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QWidget>

namespace sondrel {

namespace {

void runLoopBriefly() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, WaitingView::kRunLoopMilliseconds);
}

} // namespace

QWidget* WaitingView::overlay(const QWidget* controller) {
    if (!controller) {
        return nullptr;
    }
    return controller->findChild<QWidget*>(QLatin1String(kSlotName), Qt::FindDirectChildrenOnly);
}

bool WaitingView::isViewWating(const QWidget* controller) {
    return overlay(controller) != nullptr;
}

void WaitingView::startViewWaitingWithSpiner(QWidget* controller, bool spinner, const QString& message) {
    if (!controller) {
        return;
    }
    stopViewWaiting(controller);
    const QRect bounds = controller->rect();
    auto* view = new QWidget(controller);
    view->setObjectName(QLatin1String(kSlotName));
    view->setGeometry(bounds);
    view->setAttribute(Qt::WA_StyledBackground);
    view->setStyleSheet(QStringLiteral("#WaitingView { background: rgba(0, 0, 0, 128); }"));

    if (spinner) {
        auto* indicator = new ActivityIndicator(view);
        indicator->move(bounds.center() - QPoint(indicator->width() / 2, indicator->height() / 2));
        indicator->startAnimating();
    }

    auto* label = new QLabel(view);
    label->setObjectName(QStringLiteral("WaitingMessage"));
    label->resize(int(bounds.width() * 0.5), int(bounds.height() * 0.25));
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(kFontPoints);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->move(int(bounds.width() * 0.5) - label->width() / 2, bounds.height() / 3 - label->height() / 2);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    auto* shadow = new QGraphicsDropShadowEffect(label);
    shadow->setColor(Qt::black);
    shadow->setOffset(0, -1.0);
    shadow->setBlurRadius(0);
    label->setGraphicsEffect(shadow);
    label->setText(message);

    view->show();
    view->raise();
    runLoopBriefly();
}

void WaitingView::stopViewWaiting(QWidget* controller) {
    if (QWidget* view = overlay(controller)) {
        view->hide();
        view->setParent(nullptr);
        view->deleteLater();
    }
    runLoopBriefly();
}

} // namespace sondrel
