#pragma once

#include <QStyledItemDelegate>

namespace sondrel {

// Draws a member row: its background (talker, owner) across the whole row, its name set in from the
// row's edge.
class MemberRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kTextInset = 16;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace sondrel
