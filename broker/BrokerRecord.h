#pragma once

#include <mutex>

namespace tavmesh {

// Base of the broker's records: each field is read and stored whole under the record's own lock,
// which is never held beyond one field (nothing orders changes across several fields).
class BrokerRecord {
protected:
    BrokerRecord() = default;
    ~BrokerRecord() = default;
    BrokerRecord(const BrokerRecord&) = delete;
    BrokerRecord& operator=(const BrokerRecord&) = delete;

    template <class T> T read(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <class T, class V> void store(T& field, const V& value) {
        std::lock_guard lock(mutex_);
        field = value;
    }
    std::mutex& recordMutex() const { return mutex_; }

private:
    mutable std::mutex mutex_;
};

} // namespace tavmesh
