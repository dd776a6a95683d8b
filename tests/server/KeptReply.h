#pragma once

#include "core/NetworkMessage.h"
#include "server/http/ServletContext.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh::test {

// A reply given later, kept for the caller, which waits for it; with a room, a cap on the bytes
// its answer may reserve.
class KeptReply : public server::DeferredReply {
public:
    explicit KeptReply(std::optional<qint64> room = std::nullopt) : room_(room) {}

    void send(std::shared_ptr<NetworkMessage> reply) override {
        std::lock_guard lock(mutex_);
        if (!reply_) {
            reply_ = std::move(reply);
            sent_.notify_all();
        }
    }
    // The broker answers every request with a message; a refusal leaves the caller without one.
    void refuse(int) override {
        std::lock_guard lock(mutex_);
        refused_ = true;
        sent_.notify_all();
    }
    bool isOpen() const override {
        std::lock_guard lock(mutex_);
        return !reply_ && !refused_;
    }
    void setOnClosed(std::function<void()>) override {}
    bool reserveReplyBytes(qint64 bytes) override {
        if (!room_) {
            return true;
        }
        std::lock_guard lock(mutex_);
        if (reserved_ + bytes > *room_) {
            return false;
        }
        reserved_ += bytes;
        return true;
    }
    // The reply, once sent (within 30 s).
    std::shared_ptr<NetworkMessage> wait() {
        std::unique_lock lock(mutex_);
        sent_.wait_for(lock, std::chrono::seconds(30), [this] { return reply_ != nullptr || refused_; });
        return reply_;
    }
    // The reply's type, once sent.
    QString waitForType() {
        const std::shared_ptr<NetworkMessage> reply = wait();
        return reply ? reply->msgType() : QStringLiteral("(no reply)");
    }

private:
    const std::optional<qint64> room_;
    mutable std::mutex mutex_;
    std::condition_variable sent_;
    qint64 reserved_ = 0;
    std::shared_ptr<NetworkMessage> reply_;
    bool refused_ = false;
};

} // namespace tavmesh::test
