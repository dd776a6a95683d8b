#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <memory>

class QAbstractAnimation;
class QWidget;

namespace sondrel {

// Told when a side panel opens or closes; each operation is optional.
class RevealDelegate {
public:
    virtual ~RevealDelegate() = default;
    virtual void borderViewWillOpen(QWidget* panel) { (void)panel; }
    virtual void borderViewDidOpen(QWidget* panel) { (void)panel; }
    virtual void borderViewWillClose(QWidget* panel) { (void)panel; }
    virtual void borderViewDidClose(QWidget* panel) { (void)panel; }
};

// Side panels of a screen: a left and a right panel lie behind the content of the screen's
// container (its navigation controller, else its parent) and are uncovered by sliding that content
// sideways, by a call or by a one-finger drag that starts at the screen's border. Main thread only.
class RevealController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSlotName = "RevealController";
    static constexpr double kBounce = 5.0;
    static constexpr int kBounceMilliseconds = 200;
    static constexpr int kSettleMilliseconds = 100;
    static constexpr int kMoveMilliseconds = 250;
    // A press becomes a drag once it moved this far sideways.
    static constexpr int kDragStartDistance = 8;

    // The controller's side panels, made on first use; they live as long as the controller.
    static RevealController* of(QWidget* controller);

    void addLeftView(QWidget* view);
    void addRightView(QWidget* view);
    void setPanGestureOnBorderSlide(bool on);
    bool hasBorderSlide() const { return borderSlide_; }
    void setRevealDelegate(std::shared_ptr<RevealDelegate> delegate) { delegate_ = std::move(delegate); }

    bool revealRightWithAnimation(bool animated);
    bool revealLeftWithAnimation(bool animated);
    bool revealCenterWithAnimation(bool animated);

    bool isRevealed(const QWidget* panel) const;
    QWidget* leftView() const { return left_; }
    QWidget* rightView() const { return right_; }

    // The border rule: whether a drag may start at x (the controller's coordinates).
    bool shouldReceiveTouchAt(double x) const;
    // The drag, t being the horizontal translation since the press.
    void touchesBeganWithPadding(double t, double location);
    void touchesMovedWithPadding(double t);
    void touchesEndedWithPadding(double t);

    // The resting place of a child of the container.
    QRect oldFrame(const QWidget* child) const { return oldFrames_.value(child); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit RevealController(QWidget* controller);

    QWidget* container() const;
    void addView(QWidget* view);
    void storeBackFrame();
    void revealView(QWidget* panel, double padding, bool animated);
    void moveContent(QWidget* except, double offset, int milliseconds, bool includeExcept);
    QWidget* draggedPanel(double* padding) const;
    // Animations of the content run through here, so that they can be stopped together.
    void start(QAbstractAnimation* animation);
    void stopAnimations();
    void panelDestroyed(QObject* panel);

    QWidget* controller_;
    QPointer<QWidget> left_;
    QPointer<QWidget> right_;
    QHash<const QWidget*, bool> revealed_;
    QHash<const QWidget*, double> padding_;
    QHash<const QWidget*, QRect> oldFrames_;
    std::shared_ptr<RevealDelegate> delegate_;
    QList<QPointer<QAbstractAnimation>> running_;
    bool borderSlide_ = false;

    // The drag in progress.
    bool pressed_ = false;
    bool dragging_ = false;
    QPoint pressGlobal_;
};

} // namespace sondrel
