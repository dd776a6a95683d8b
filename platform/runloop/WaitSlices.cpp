/*
 * Keeps one restartable one-shot timer per nesting depth: start arms a depth's timer and clears
 * its flag, timerEvent finds the slice by timer id and sets the flag, and isOver reads it.
 */
#include "platform/runloop/WaitSlices.h"

#include <QTimerEvent>

namespace tavmesh::platform {

void WaitSlices::start(int depth, std::chrono::milliseconds length) {
    // Grows to depth + 1 entries: a first start at depth 2 makes three slices.
    while (slices_.size() <= size_t(depth)) {
        slices_.emplace_back();
    }
    Slice& slice = slices_[size_t(depth)];
    slice.over = false;
    slice.timer.start(int(length.count()), Qt::PreciseTimer, this);
}

void WaitSlices::stop(int depth) {
    if (size_t(depth) < slices_.size()) {
        slices_[size_t(depth)].timer.stop();
    }
}

bool WaitSlices::isOver(int depth) const {
    return size_t(depth) < slices_.size() && slices_[size_t(depth)].over;
}

void WaitSlices::timerEvent(QTimerEvent* event) {
    for (Slice& slice : slices_) {
        if (slice.timer.timerId() == event->timerId()) {
            // One shot: the wait starts the next slice itself.
            slice.timer.stop();
            slice.over = true;
            return;
        }
    }
    QObject::timerEvent(event);
}

} // namespace tavmesh::platform
