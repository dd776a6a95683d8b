#pragma once

#include <QPointer>
#include <QWidget>

namespace sondrel {

// The application's window: phone-shaped and of a fixed size, showing one root screen (the sign-in
// screen, then the navigation stack).
class PhoneWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 360;
    static constexpr int kHeight = 640;
    static constexpr const char* kTitle = "Sondrel";

    explicit PhoneWindow(QWidget* parent = nullptr);

    QWidget* rootWidget() const { return root_; }
    // The title names who is signed in, so that windows side by side tell their people apart;
    // an empty name gives the plain title.
    void setSignedInName(const QString& name);
    // Replaces the root; the old one is deleted later.
    void setRootWidget(QWidget* root);

Q_SIGNALS:
    void activeChanged(bool active);

protected:
    void changeEvent(QEvent* event) override;

private:
    QPointer<QWidget> root_;
};

} // namespace sondrel
