#pragma once

#include <QStyledItemDelegate>

namespace sondrel {

// Rows as wide as their list at most: a long text ends with "…" in its row rather than widening
// the list, which would then scroll sideways.
class FitToWidthDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace sondrel
