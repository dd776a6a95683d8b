#include "server/proxy/AddressQueue.h"

namespace tavmesh::server {

int AddressQueue::push(QByteArray frame) {
    int dropped = 0;
    while (!frames_.empty() &&
           (int(frames_.size()) >= maxFrames_ || bytes_ + frame.size() > maxBytes_)) {
        bytes_ -= frames_.front().size();
        frames_.pop_front();
        ++dropped;
    }
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
    return dropped;
}

void AddressQueue::pushFront(QByteArray frame) {
    bytes_ += frame.size();
    frames_.push_front(std::move(frame));
}

QByteArray AddressQueue::takeFirst() {
    if (frames_.empty()) {
        return {};
    }
    QByteArray frame = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= frame.size();
    return frame;
}

void AddressQueue::clear() {
    frames_.clear();
    bytes_ = 0;
}

} // namespace tavmesh::server
