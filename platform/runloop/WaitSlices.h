#pragma once

#include <QBasicTimer>
#include <QObject>
#include <chrono>
#include <deque>

namespace tavmesh::platform {

// The slice timers of one thread's waits, one for each depth of waits nested in one another, kept
// for the thread's life: a wait starts and stops its depth's timer rather than making a timer (and
// an event loop object) of its own, which cost more than a short servlet request's whole wait.
// Loop thread only.
class WaitSlices : public QObject {
public:
    explicit WaitSlices(QObject* parent = nullptr) : QObject(parent) {}

    // Starts the slice of the wait at `depth` (0 for the outermost), ending after `length`.
    void start(int depth, std::chrono::milliseconds length);
    void stop(int depth);
    // Whether the slice of that depth has ended since it was started.
    bool isOver(int depth) const;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct Slice {
        QBasicTimer timer;
        bool over = false;
    };
    // A deque: a depth's slice never moves while a wait nested in it adds one.
    std::deque<Slice> slices_;
};

} // namespace tavmesh::platform
