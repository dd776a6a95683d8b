#pragma once

#include "server/proxy/HeldFrame.h"

#include <QByteArray>
#include <QtGlobal>
#include <deque>

namespace tavmesh::server {

// The frames held for one receiver address until a poll of its key takes them, oldest first.
// Bounded in count and in bytes: at either bound the oldest frames go to make room for a new one.
// The pieces a frame shares with other copies of a fan-out count once, in `sharedBytes`, which the
// owner keeps for all its queues. Not locked: its owner guards it.
class AddressQueue {
public:
    AddressQueue(int maxFrames, qint64 maxBytes, qint64* sharedBytes = nullptr)
        : maxFrames_(maxFrames), maxBytes_(maxBytes), sharedBytes_(sharedBytes) {}
    ~AddressQueue() { clear(); }
    AddressQueue(const AddressQueue&) = delete;
    AddressQueue& operator=(const AddressQueue&) = delete;

    // Keeps the frame at the back; answers how many older frames were dropped for it.
    int push(HeldFrame frame);
    // Puts a frame taken but not written back at the front, whatever the bounds.
    void pushFront(HeldFrame frame);
    HeldFrame takeFirst();
    void clear();

    bool isEmpty() const { return frames_.empty(); }
    int size() const { return int(frames_.size()); }
    // The sizes of the frames, as they are written.
    qint64 bytes() const { return bytes_; }
    // What the frames take in memory, heldBytes() of each, without the pieces they share.
    qint64 heldBytes() const { return heldBytes_; }

    // What a frame takes once pushed, without its shared pieces: its own block as the allocator
    // hands it out, without the spare room an encoder left (push gives it back), and its place in
    // the queue.
    static qint64 heldBytes(const HeldFrame& frame);
    // What holding the frame would add in all: heldBytes, and its shared pieces when no held frame
    // shares them yet.
    static qint64 addedBytes(const HeldFrame& frame);
    // The block of one byte array as the allocator hands it out.
    static qint64 blockBytes(const QByteArray& bytes);

private:
    void hold(const HeldFrame& frame);
    void release(const HeldFrame& frame);

    const int maxFrames_;
    const qint64 maxBytes_;
    qint64* const sharedBytes_;
    std::deque<HeldFrame> frames_;
    qint64 bytes_ = 0;
    qint64 heldBytes_ = 0;
};

} // namespace tavmesh::server
