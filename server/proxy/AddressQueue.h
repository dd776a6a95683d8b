#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <deque>

namespace tavmesh::server {

// The frames held for one receiver address until a poll of its key takes them, oldest first.
// Bounded in count and in bytes: at either bound the oldest frames go to make room for a new one.
// Not locked: its owner guards it.
class AddressQueue {
public:
    AddressQueue(int maxFrames, qint64 maxBytes) : maxFrames_(maxFrames), maxBytes_(maxBytes) {}

    // Keeps the frame at the back; answers how many older frames were dropped for it.
    int push(QByteArray frame);
    // Puts a frame taken but not written back at the front, whatever the bounds.
    void pushFront(QByteArray frame);
    QByteArray takeFirst();
    void clear();

    bool isEmpty() const { return frames_.empty(); }
    int size() const { return int(frames_.size()); }
    qint64 bytes() const { return bytes_; }
    // What the frames take in memory, heldBytes() of each.
    qint64 heldBytes() const { return heldBytes_; }

    // What a frame takes once pushed: its block as the allocator hands it out, without the spare
    // room an encoder left (push gives it back), and its place in the queue.
    static qint64 heldBytes(const QByteArray& frame);

private:
    const int maxFrames_;
    const qint64 maxBytes_;
    std::deque<QByteArray> frames_;
    qint64 bytes_ = 0;
    qint64 heldBytes_ = 0;
};

} // namespace tavmesh::server
