/*
 * Joins held frames into whole messages and reckons what shared pieces take in memory.
 */
#include "server/proxy/HeldFrame.h"

#include "server/proxy/AddressQueue.h"

namespace tavmesh::server {

qint64 HeldFrame::Shared::heldBytes() const {
    return AddressQueue::blockBytes(head) + AddressQueue::blockBytes(tail) + qint64(sizeof(Shared)) + 16;
}

QByteArray HeldFrame::bytes() const {
    if (!shared_) {
        return own_;
    }
    QByteArray whole;
    // Reserved up front so the three appends fill one block.
    whole.reserve(size());
    whole += shared_->head;
    whole += own_;
    whole += shared_->tail;
    return whole;
}

} // namespace tavmesh::server
