#pragma once

#include <QWidget>

namespace sondrel {

// A large white spinner: twelve strokes, the brightest turning round while it animates.
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 37;
    static constexpr int kStepMilliseconds = 80;

    explicit ActivityIndicator(QWidget* parent = nullptr);
    void startAnimating();
    bool isAnimating() const { return timerId_ != 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int step_ = 0;
    int timerId_ = 0;
};

} // namespace sondrel
