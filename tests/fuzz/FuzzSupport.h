#pragma once

#include "core/NetworkMessage.h"
#include "platform/log/LogSink.h"

#include <cstdio>
#include <cstdlib>

namespace tavmesh::fuzz {

// Log lines would only slow the fuzzer down.
inline void silenceLog() {
    platform::LogSink::setWriter([](const QString&) {});
}

// Stops the run with a crash report, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline bool sameMessage(const NetworkMessage& a, const NetworkMessage& b) {
    return a.msgID() == b.msgID() && a.msgType() == b.msgType() && a.msgOperation() == b.msgOperation() &&
           a.senderId() == b.senderId() && a.destinationId() == b.destinationId() &&
           a.messageKeyIndex() == b.messageKeyIndex() && a.messageParameters() == b.messageParameters();
}

// Touches every value through both getters and one index past each end.
inline void readAllValues(const NetworkMessage& m) {
    for (qsizetype i = -1; i <= m.getParameterCount(); ++i) {
        (void)m.getPayloadWithIndex(i);
        (void)m.getPayloadRawWithIndex(i);
    }
    (void)m.description();
}

// The bytes a message encoded to must decode to the same message and encode to the same bytes again.
template <typename Codec> void checkRoundTrip(const NetworkMessage& message, const QByteArray& encoded) {
    const auto again = Codec::create(encoded);
    if (!again) {
        fail("re-encoded message does not decode");
    }
    if (!sameMessage(message, *again)) {
        fail("re-encoded message decodes differently");
    }
    if (again->encode() != encoded) {
        fail("encoding is not stable");
    }
}

} // namespace tavmesh::fuzz
