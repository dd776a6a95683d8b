#pragma once

#include <QLabel>

namespace sondrel {

// A one-line label that ends its text with "…" where it does not fit, rather than cutting it at
// both edges; it asks for no width of its own, so a long text never widens its row.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return fullText_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString fullText_;
};

} // namespace sondrel
