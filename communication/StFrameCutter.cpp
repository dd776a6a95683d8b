/*
 * Cuts one response body into checked messages and remembers how it ended: after a failure or an
 * exception message, later pieces are ignored until reset().
 */
#include "communication/StFrameCutter.h"

#include "core/NetworkMessageBin.h"

namespace tavmesh {

StFrameCutter::Outcome StFrameCutter::feed(const QByteArray& piece, const MessageHandler& deliver) {
    if (failed_) {
        return Outcome::Failed;
    }
    // The exception was reported by an earlier call; answering Continue lets the caller read the
    // response to its end.
    if (exceptionSeen_) {
        return Outcome::Continue;
    }
    Outcome outcome = Outcome::Continue;
    const FrameAssembler::Result result = frames_.feed(piece, [&](const QByteArray& frame) {
        NetworkMessageBin message;
        if (!message.decode(frame)) {
            outcome = Outcome::Failed;
            return false;
        }
        if (message.msgType() == QLatin1String(kMsgTypeException)) {
            outcome = Outcome::Exception;
            return false;
        }
        // A handler that answers false stops the cutting but leaves the outcome at Continue: a
        // stop is no failure.
        return deliver(frame);
    });
    if (result == FrameAssembler::Result::TooLong) {
        tooLong_ = true;
        outcome = Outcome::Failed;
    }
    failed_ = outcome == Outcome::Failed;
    exceptionSeen_ = outcome == Outcome::Exception;
    return outcome;
}

void StFrameCutter::reset() {
    frames_.reset();
    exceptionSeen_ = false;
    failed_ = false;
    tooLong_ = false;
}

} // namespace tavmesh
