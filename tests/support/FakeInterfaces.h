#pragma once

#include "platform/net/InterfaceList.h"

#include <mutex>

namespace tavmesh::test {

// Puts a list of interfaces of the test's own in place of the system's while it lives; the list
// can be changed meanwhile, from any thread.
class FakeInterfaces {
public:
    explicit FakeInterfaces(QList<platform::InterfaceAddress> entries = {}) : entries_(std::move(entries)) {
        previous_ = platform::InterfaceList::setSource([this] {
            std::lock_guard lock(mutex_);
            ++reads_;
            return entries_;
        });
    }
    ~FakeInterfaces() { platform::InterfaceList::setSource(previous_); }
    FakeInterfaces(const FakeInterfaces&) = delete;
    FakeInterfaces& operator=(const FakeInterfaces&) = delete;

    void set(QList<platform::InterfaceAddress> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }

    // How many times the list was read.
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    int reads_ = 0;
    QList<platform::InterfaceAddress> entries_;
    platform::InterfaceList::Source previous_;
};

} // namespace tavmesh::test
