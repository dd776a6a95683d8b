/*
 * Holds frames in order and keeps two totals, their written size and their memory. A frame
 * entering goes through hold() and one leaving through release(), which must undo exactly what
 * hold() added. Shared pieces carry a count of their holders across queues, so the owner's total
 * changes at the first holder and the last.
 */
#include "server/proxy/AddressQueue.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

// Spare room beyond this share of a frame is given back before the frame is held.
bool hasSpareRoom(const QByteArray& frame) {
    return frame.capacity() - frame.size() > frame.size() / 8;
}

} // namespace

qint64 AddressQueue::blockBytes(const QByteArray& bytes) {
    constexpr qint64 kHeaderBytes = 16;
    constexpr qint64 kAllocatorHeaderBytes = 8;
    const qint64 room = hasSpareRoom(bytes) ? bytes.size() : bytes.capacity();
    // 100 bytes without spare room need 16 + 100 + 1 + 8 = 125, rounded up to 128; the 1 is the
    // terminating null. An empty array counts 32.
    return std::max<qint64>(32, (kHeaderBytes + room + 1 + kAllocatorHeaderBytes + 15) & ~qint64(15));
}

qint64 AddressQueue::heldBytes(const HeldFrame& frame) {
    // The queue's blocks hold a little more than the frame's place each.
    const qint64 place = qint64(sizeof(HeldFrame)) + 8;
    return blockBytes(frame.own()) + place;
}

qint64 AddressQueue::addedBytes(const HeldFrame& frame) {
    const auto& shared = frame.shared();
    return heldBytes(frame) + (shared && shared->holders == 0 ? shared->heldBytes() : 0);
}

void AddressQueue::hold(const HeldFrame& frame) {
    bytes_ += frame.size();
    heldBytes_ += heldBytes(frame);
    // The count moves even when sharedBytes_ is null, since the test for it comes last.
    if (const auto& shared = frame.shared(); shared && shared->holders++ == 0 && sharedBytes_) {
        *sharedBytes_ += shared->heldBytes();
    }
}

void AddressQueue::release(const HeldFrame& frame) {
    bytes_ -= frame.size();
    heldBytes_ -= heldBytes(frame);
    if (const auto& shared = frame.shared(); shared && --shared->holders == 0 && sharedBytes_) {
        *sharedBytes_ -= shared->heldBytes();
    }
}

int AddressQueue::push(HeldFrame frame) {
    if (hasSpareRoom(frame.own())) {
        frame.own().squeeze();
    }
    int dropped = 0;
    // Stops at an empty queue, so a frame larger than maxBytes_ is still kept, alone.
    while (!frames_.empty() && (int(frames_.size()) >= maxFrames_ || bytes_ + frame.size() > maxBytes_)) {
        release(frames_.front());
        frames_.pop_front();
        ++dropped;
    }
    hold(frame);
    frames_.push_back(std::move(frame));
    return dropped;
}

void AddressQueue::pushFront(HeldFrame frame) {
    hold(frame);
    frames_.push_front(std::move(frame));
}

HeldFrame AddressQueue::takeFirst() {
    if (frames_.empty()) {
        return {};
    }
    HeldFrame frame = std::move(frames_.front());
    frames_.pop_front();
    // Needs the frame's own size and pieces, so it is given the frame taken out, not the place it
    // was moved from.
    release(frame);
    return frame;
}

void AddressQueue::clear() {
    // The destructor comes here too, so the total behind sharedBytes_ must outlive the queue.
    for (const HeldFrame& frame : frames_) {
        release(frame);
    }
    frames_.clear();
}

} // namespace tavmesh::server
