#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QPushButton;
class QStackedWidget;
class QHBoxLayout;

namespace sondrel {

class ElidedLabel;
class ViewController;

// One navigation stack of screens under a bar with the top screen's title, a back button and the
// screen's own bar item. Its two children (the bar and the stack) are the content that side panels
// slide away; panels lie behind them.
class NavigationController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 44;
    static constexpr int kToolbarHeight = 44;
    static constexpr const char* kBackTitle = "Back";

    explicit NavigationController(ViewController* root, QWidget* parent = nullptr);

    void pushViewController(ViewController* controller);
    // Pops the top screen (never the root); it is deleted later.
    void popViewController();
    ViewController* topViewController() const;
    QList<ViewController*> viewControllers() const;

    QWidget* navigationBar() const { return bar_; }
    // The bar along the bottom, over the screens; hidden while it shows nothing (the waiting form
    // of the UI kit uses it).
    QWidget* toolbar() const { return toolbar_; }
    QWidget* contentView() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showTop(bool appearing);
    void updateBar();

    QWidget* bar_;
    QPushButton* back_;
    ElidedLabel* title_;
    QHBoxLayout* barLayout_;
    QWidget* toolbar_;
    QStackedWidget* stack_;
    QList<QPointer<ViewController>> controllers_;
    QPointer<QWidget> barItem_;
};

} // namespace sondrel
