/*
 * Paints a row in two passes: first the item's own background over the full row rectangle, then
 * the item itself, starting 16 pixels further right.
 */
#include "app/ui/MemberRowDelegate.h"

#include <QPainter>

namespace sondrel {

void MemberRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVariant background = index.data(Qt::BackgroundRole);
    if (background.canConvert<QBrush>()) {
        painter->fillRect(option.rect, background.value<QBrush>());
    }
    QStyleOptionViewItem inset(option);
    initStyleOption(&inset, index);
    // Must follow initStyleOption, which copies the item's background into the option; left there,
    // the style would paint it a second time over the inset part.
    inset.backgroundBrush = Qt::NoBrush;
    inset.rect.adjust(kTextInset, 0, 0, 0);
    QStyle* style = inset.widget ? inset.widget->style() : nullptr;
    if (style) {
        style->drawControl(QStyle::CE_ItemViewItem, &inset, painter, inset.widget);
    } else {
        QStyledItemDelegate::paint(painter, inset, index);
    }
}

} // namespace sondrel
