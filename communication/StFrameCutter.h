#pragma once

#include "communication/FrameAssembler.h"

#include <QByteArray>
#include <functional>

namespace tavmesh {

// What the stream download makes of one response body: the length-prefixed binary messages it
// carries, each handed on whole however the pieces of the body fall. An exception message means
// that the server ends this response and wants the request posted again: it is not handed on, and
// nothing after it in the same response is. A frame that does not decode as a binary message, or
// one that announces more than the frame limit, fails the response.
class StFrameCutter {
public:
    enum class Outcome {
        Continue,  // go on reading the response
        Exception, // an exception message came: post again once the response ends
        Failed,    // the stream is broken
    };
    // One message's bytes; false when the reader was stopped meanwhile (the rest is dropped).
    using MessageHandler = std::function<bool(const QByteArray& message)>;

    Outcome feed(const QByteArray& piece, const MessageHandler& deliver);
    // A new response begins.
    void reset();
    // The last failure came from a frame announcing more than the limit.
    bool lastFailureWasLength() const { return tooLong_; }

private:
    FrameAssembler frames_;
    bool exceptionSeen_ = false;
    bool failed_ = false;
    bool tooLong_ = false;
};

} // namespace tavmesh
