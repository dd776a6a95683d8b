#include "server/proxy/AddressQueue.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

// Spare room beyond this share of a frame is given back before the frame is held.
bool hasSpareRoom(const QByteArray& frame) {
    return frame.capacity() - frame.size() > frame.size() / 8;
}

} // namespace

qint64 AddressQueue::heldBytes(const QByteArray& frame) {
    constexpr qint64 kHeaderBytes = 16;
    constexpr qint64 kAllocatorHeaderBytes = 8;
    const qint64 room = hasSpareRoom(frame) ? frame.size() : frame.capacity();
    const qint64 block =
        std::max<qint64>(32, (kHeaderBytes + room + 1 + kAllocatorHeaderBytes + 15) & ~qint64(15));
    // The queue's blocks hold a little more than the frame's place each.
    return block + qint64(sizeof(QByteArray)) + 8;
}

int AddressQueue::push(QByteArray frame) {
    if (hasSpareRoom(frame)) {
        frame.squeeze();
    }
    int dropped = 0;
    while (!frames_.empty() && (int(frames_.size()) >= maxFrames_ || bytes_ + frame.size() > maxBytes_)) {
        bytes_ -= frames_.front().size();
        heldBytes_ -= heldBytes(frames_.front());
        frames_.pop_front();
        ++dropped;
    }
    bytes_ += frame.size();
    heldBytes_ += heldBytes(frame);
    frames_.push_back(std::move(frame));
    return dropped;
}

void AddressQueue::pushFront(QByteArray frame) {
    bytes_ += frame.size();
    heldBytes_ += heldBytes(frame);
    frames_.push_front(std::move(frame));
}

QByteArray AddressQueue::takeFirst() {
    if (frames_.empty()) {
        return {};
    }
    QByteArray frame = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= frame.size();
    heldBytes_ -= heldBytes(frame);
    return frame;
}

void AddressQueue::clear() {
    frames_.clear();
    bytes_ = 0;
    heldBytes_ = 0;
}

} // namespace tavmesh::server
