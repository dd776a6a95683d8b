/*
 * Tells whether an id is new by a hash lookup, while a deque of the same ids gives the next one to
 * evict once capacity is reached.
 */
#include "broker/DeliveredIds.h"

#include <algorithm>

namespace tavmesh {

bool DeliveredIds::claim(const QString& id, qint64 published) {
    if (dates_.contains(id)) {
        return false;
    }
    if (dates_.size() >= capacity_ && !order_.empty()) {
        dates_.remove(order_.front());
        order_.pop_front();
    }
    dates_.insert(id, published);
    order_.push_back(id);
    return true;
}

void DeliveredIds::forgetUpTo(qint64 date) {
    dates_.removeIf([date](const QHash<QString, qint64>::iterator& entry) { return entry.value() <= date; });
    // Filtering in place keeps the surviving ids in offer order.
    std::erase_if(order_, [this](const QString& id) { return !dates_.contains(id); });
}

} // namespace tavmesh
