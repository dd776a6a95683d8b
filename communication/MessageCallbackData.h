#pragma once

#include "core/NetworkMessage.h"

#include <QByteArray>
#include <atomic>
#include <memory>

namespace tavmesh {

// What a transport hands to its callback with one received message: the decoded message or its
// undecoded bytes (the streaming path), and the socket connection a synchronous reply may be written
// back to.
class MessageCallbackData {
public:
    // No socket connection to reply on.
    static constexpr int kNoSocket = -1;

    MessageCallbackData(std::shared_ptr<NetworkMessage> message, int socketID)
        : reqTag_(socketID), msg_(std::move(message)) {}
    explicit MessageCallbackData(std::shared_ptr<NetworkMessage> message)
        : MessageCallbackData(std::move(message), kNoSocket) {}
    MessageCallbackData(const QByteArray& messageData, int socketID) : reqTag_(socketID), msgData_(messageData) {}
    explicit MessageCallbackData(const QByteArray& messageData) : MessageCallbackData(messageData, kNoSocket) {}

    int reqTag() const { return reqTag_.load(); }
    void setReqTag(int tag) { reqTag_.store(tag); }
    // Null when the transport handed bytes.
    const std::shared_ptr<NetworkMessage>& msg() const { return msg_; }
    // A null array when the transport handed a message.
    const QByteArray& msgData() const { return msgData_; }

private:
    std::atomic<int> reqTag_;
    const std::shared_ptr<NetworkMessage> msg_;
    const QByteArray msgData_;
};

} // namespace tavmesh
