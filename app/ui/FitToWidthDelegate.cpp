/*
 * Caps the width an item asks for at the width of its view's viewport: a 900-pixel text in a
 * 300-pixel list asks for 300, its height unchanged.
 */
#include "app/ui/FitToWidthDelegate.h"

#include <QAbstractItemView>
#include <algorithm>

namespace sondrel {

QSize FitToWidthDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        size.setWidth(std::min(size.width(), view->viewport()->width()));
    }
    return size;
}

} // namespace sondrel
