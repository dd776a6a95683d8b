#pragma once

namespace tavmesh {

// The texts of the messages endpoints exchange, carried unchanged by every transport: a one-way
// message or a request from a sender, a reply from a receiver.
struct EndpointMessage {
    static constexpr auto kSendData = "SendData";
    static constexpr auto kSendRequestData = "SendRequestData";
    static constexpr auto kSendResponseData = "SendResponseData";
    // The payload, as raw bytes.
    static constexpr auto kContentMsgStr = "contentMsgStr";
    // Requests and replies: the requesting sender's connection number.
    static constexpr auto kSenderConnectionId = "senderConnectionId";
    // Requests: "true" for a synchronous one.
    static constexpr auto kSync = "sync";
    static constexpr auto kTrue = "true";
    static constexpr auto kFalse = "false";
};

} // namespace tavmesh
