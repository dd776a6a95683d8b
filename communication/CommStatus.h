#pragma once

namespace tavmesh {

// The status codes that every int result of the communication endpoints, their manager and the
// transport plug-ins follows. Callers test for 0 and for a negative value; a send of a sender gives
// the message number (above 0) on success.
struct CommStatus {
    static constexpr int kSuccess = 0;
    // No address or an invalid one, no valid destination, no mode, no record, callback or id; also an
    // operation the stream plug-in does not support.
    static constexpr int kBadArgument = -1;
    // A receiver for that address is registered; a reply receiver already serves that sender id.
    static constexpr int kAlreadyThere = -4;
    // No plug-in started or took the message, the transport failed, a plug-in in the wrong state, an
    // operation a plug-in does not support.
    static constexpr int kFailure = -5;
    // Long-poll statuses, reported through newStatus only.
    static constexpr int kPollSessionLost = -6;
    static constexpr int kPollFrameTooLong = -7;
    static constexpr int kStreamEnded = -8;
    static constexpr int kPollException = -9;
    // The proxy did not answer a close or stop request, or answered it with an exception.
    static constexpr int kNoStopAnswer = -11;
    // A destination could not be resolved.
    static constexpr int kUnresolved = -13;
};

} // namespace tavmesh
