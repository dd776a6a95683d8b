#pragma once

#include <mutex>
#include <utility>

namespace tavmesh {

// One field of a record whose accessors are atomic: a read answers a copy, a write stores one, and
// `change` edits the value in place under the field's lock.
template <class T> class RecordField {
public:
    RecordField() = default;
    explicit RecordField(T value) : value_(std::move(value)) {}
    RecordField(const RecordField&) = delete;
    RecordField& operator=(const RecordField&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // `fn` must not touch this field again.
    template <class Fn> decltype(auto) change(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

} // namespace tavmesh
