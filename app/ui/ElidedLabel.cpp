/*
 * Keeps the full text apart from the shown one, so that each resize shortens it afresh and a label
 * that grows gets its words back.
 */
#include "app/ui/ElidedLabel.h"

#include <QFontMetrics>

namespace sondrel {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    elide();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const int room = contentsRect().width();
    // Without any width yet the whole text is set; a later resize shortens it.
    setText(room > 0 ? fontMetrics().elidedText(fullText_, Qt::ElideRight, room) : fullText_);
}

} // namespace sondrel
