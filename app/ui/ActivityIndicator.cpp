/*
 * Draws a ring of twelve strokes that fade with age; the timer moves step_ on by one stroke every
 * 80 ms and asks for a repaint, so a turn takes 960 ms.
 */
#include "app/ui/ActivityIndicator.h"

#include <QPainter>
#include <QTimerEvent>

namespace sondrel {

namespace {
constexpr int kStrokes = 12;
}

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ActivityIndicator::startAnimating() {
    if (timerId_ == 0) {
        timerId_ = startTimer(kStepMilliseconds);
    }
}

void ActivityIndicator::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timerId_) {
        step_ = (step_ + 1) % kStrokes;
        update();
    }
}

void ActivityIndicator::paintEvent(QPaintEvent* event) {
    (void)event;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double radius = width() / 2.0;
    for (int i = 0; i < kStrokes; ++i) {
        // Adding kStrokes keeps the remainder from going negative: with step_ 2, stroke 11 gives
        // (2 - 11 + 12) % 12 = 3 and an opacity of 0.79. The oldest, at 11, still has 0.23.
        const int age = (step_ - i + kStrokes) % kStrokes;
        QColor color(Qt::white);
        color.setAlphaF(1.0 - 0.07 * age);
        painter.setPen(QPen(color, radius / 5.0, Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(360.0 * i / kStrokes);
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        painter.restore();
    }
}

} // namespace sondrel
