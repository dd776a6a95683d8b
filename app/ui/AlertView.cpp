/*
 * Builds an alert as a child of the window it belongs to and answers a click with a signal before
 * it closes. The window's child list is the only record of what is open: openAlerts searches it by
 * object name, and showAlert counts the result to place the new alert. dismissed_ is set once and
 * shuts off both further clicks and further closing, because the object lives on until the event
 * loop deletes it.
 */
#include "app/ui/AlertView.h"

#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace sondrel {
namespace {

// Words longer than this may break anywhere: a long name with no space in it would otherwise
// run past the alert's edges, a label wrapping only between words.
constexpr qsizetype kLongestUnbrokenWord = 16;

// Puts a zero-width space between the characters of each long word: 17 letters get 16 of them,
// while a word of 16 letters stays as it is. Lengths are counted in UTF-16 units.
QString wrappableAnywhere(const QString& text) {
    static const QChar kZeroWidthSpace(0x200B);
    QString out;
    out.reserve(text.size());
    qsizetype wordStart = 0;
    // i runs one past the last character so that a word ending the text is written too.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !text.at(i).isSpace()) {
            continue;
        }
        const QStringView word = QStringView(text).mid(wordStart, i - wordStart);
        if (word.size() > kLongestUnbrokenWord) {
            for (qsizetype c = 0; c < word.size(); ++c) {
                out.append(word.at(c));
                // Not inside a surrogate pair.
                if (c + 1 < word.size() && !word.at(c).isHighSurrogate()) {
                    out.append(kZeroWidthSpace);
                }
            }
        } else {
            out.append(word);
        }
        if (i < text.size()) {
            out.append(text.at(i));
        }
        wordStart = i + 1;
    }
    return out;
}

} // namespace

AlertView::AlertView(QWidget* anyWidgetOfWindow, int kind, const QString& title, const QString& message,
                     const QStringList& buttonTitles)
    : QFrame(anyWidgetOfWindow ? anyWidgetOfWindow->window() : nullptr), kind_(kind), title_(title),
      message_(message), buttonTitles_(buttonTitles) {
    // The style sheet below and openAlerts both rely on this name.
    setObjectName(QLatin1String(kObjectName));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "#AlertView { background: #f4f4f7; border: 1px solid #8a8f99; border-radius: 10px; }"
        "QLabel#AlertTitle { font-weight: bold; font-size: 16px; color: #111; }"
        "QLabel#AlertMessage { color: #222; }"
        "QPushButton { padding: 6px; color: #1a5fb4; font-weight: bold; }"));
    auto* layout = new QVBoxLayout(this);
    // Only the label gets the spaced copy; title() and message() return the text as given.
    auto* titleLabel = new QLabel(wrappableAnywhere(title_), this);
    titleLabel->setObjectName(QStringLiteral("AlertTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    auto* messageLabel = new QLabel(wrappableAnywhere(message_), this);
    messageLabel->setObjectName(QStringLiteral("AlertMessage"));
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    // Text with markup in it is shown as typed and not read as rich text.
    messageLabel->setTextFormat(Qt::PlainText);
    titleLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(titleLabel);
    layout->addWidget(messageLabel);
    auto* row = new QHBoxLayout;
    for (int i = 0; i < buttonTitles_.size(); ++i) {
        auto* button = new QPushButton(buttonTitles_.at(i), this);
        buttons_.append(button);
        row->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, i] {
            if (dismissed_) {
                return;
            }
            // A slot may delete the alert during the signal, so self is checked before the alert
            // is touched again; if the slot only dismissed it, the second dismissal returns at
            // once.
            QPointer<AlertView> self(this);
            Q_EMIT clickedButtonAtIndex(this, i);
            if (self) {
                dismissWithClickedButtonIndex(i);
            }
        });
    }
    layout->addLayout(row);
    hide();
}

QPushButton* AlertView::button(int index) const {
    return index >= 0 && index < buttons_.size() ? buttons_.at(index) : nullptr;
}

void AlertView::showAlert() {
    QWidget* window = parentWidget();
    setFixedWidth(kWidth);
    adjustSize();
    // Wrapped labels need the height of their lines at this width, which the size hint does not give.
    if (hasHeightForWidth()) {
        resize(kWidth, std::max(height(), heightForWidth(kWidth)));
    }
    if (window) {
        // This alert is already a child of the window and counts itself, hence the 1 taken off;
        // the third one open is shifted by 24 pixels.
        const int openBefore = int(openAlerts(window).size()) - 1;
        // Alerts open together are offset a little, so that each stays visible.
        const int shift = 12 * std::max(0, openBefore);
        move((window->width() - width()) / 2 + shift, (window->height() - height()) / 2 + shift);
    }
    show();
    raise();
}

void AlertView::dismissWithClickedButtonIndex(int index) {
    (void)index;
    if (dismissed_) {
        return;
    }
    dismissed_ = true;
    hide();
    // Deleted later, as this may run inside the click of one of the alert's own buttons.
    deleteLater();
}

QList<AlertView*> AlertView::openAlerts(const QWidget* anyWidgetOfWindow) {
    QList<AlertView*> open;
    if (!anyWidgetOfWindow) {
        return open;
    }
    for (AlertView* alert : anyWidgetOfWindow->window()->findChildren<AlertView*>(QLatin1String(kObjectName))) {
        if (!alert->dismissed_) {
            open.append(alert);
        }
    }
    return open;
}

} // namespace sondrel
