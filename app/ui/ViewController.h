#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace sondrel {

class NavigationController;


// A screen: a widget with the appearance steps of the system's screens. Screens are shown by a
// NavigationController (or as the window's first screen) and lead on through named segues.
class ViewController : public QWidget {
    Q_OBJECT
public:
    explicit ViewController(QWidget* parent = nullptr);
    // The bar item lives in the navigation bar while shown, so it goes with the screen here.
    ~ViewController() override;

    QString title() const { return title_; }
    void setTitle(const QString& title);

    NavigationController* navigationController() const;
    void setNavigationController(NavigationController* navigationController);

    // Widgets the navigation bar shows for this screen at its right; owned by the screen.
    QWidget* rightBarItem() const { return rightBarItem_; }
    bool hidesBackButton() const { return hidesBackButton_; }

    // Loads the screen once (viewDidLoad), before its first appearance.
    void loadViewIfNeeded();
    bool isViewLoaded() const { return loaded_; }

    // Called by the navigation controller around showing and hiding the screen.
    virtual void viewWillAppear();
    virtual void viewDidAppear();
    virtual void viewWillDisappear();

    // Performs the named segue: the storyboard makes the destination, prepareForSegue gets it,
    // then it is shown.
    void performSegueWithIdentifier(const QString& identifier);
    virtual void prepareForSegue(const QString& identifier, ViewController* destination);

Q_SIGNALS:
    void titleChanged(const QString& title);

protected:
    virtual void viewDidLoad();
    void setRightBarItem(QWidget* item);
    void setHidesBackButton(bool hides) { hidesBackButton_ = hides; }

private:
    QString title_;
    QPointer<QWidget> navigationController_;
    QPointer<QWidget> rightBarItem_;
    bool hidesBackButton_ = false;
    bool loaded_ = false;
};

} // namespace sondrel
