#pragma once

#include <QFrame>
#include <QStringList>

class QPushButton;

namespace sondrel {

// A non-modal alert drawn inside the application's window: a title, a message and buttons. Several
// may be open at once; each says which button was chosen by its index, and carries its kind so that
// answers are matched without reading the translated titles.
class AlertView : public QFrame {
    Q_OBJECT
public:
    static constexpr const char* kObjectName = "AlertView";
    static constexpr int kWidth = 280;

    AlertView(QWidget* anyWidgetOfWindow, int kind, const QString& title, const QString& message,
              const QStringList& buttonTitles);

    int kind() const { return kind_; }
    QString title() const { return title_; }
    QString message() const { return message_; }
    QStringList buttonTitles() const { return buttonTitles_; }
    QPushButton* button(int index) const;

    // Shows it centred over the window, above everything else.
    void showAlert();
    // Closes it; index -1 closes it without an answer. Chosen buttons close it this way too,
    // after clickedButtonAtIndex.
    void dismissWithClickedButtonIndex(int index);

    // The alerts open in the window of a widget, oldest first.
    static QList<AlertView*> openAlerts(const QWidget* anyWidgetOfWindow);

Q_SIGNALS:
    void clickedButtonAtIndex(sondrel::AlertView* alert, int index);

private:
    int kind_;
    QString title_;
    QString message_;
    QStringList buttonTitles_;
    QList<QPushButton*> buttons_;
    bool dismissed_ = false;
};

} // namespace sondrel
