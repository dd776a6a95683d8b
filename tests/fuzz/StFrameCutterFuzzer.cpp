// Cuts any bytes as a stream download's response body, once whole and once in pieces of a size the
// first byte picks: both must hand on the same messages, each a binary message, and end alike.
#include "communication/StFrameCutter.h"
#include "core/NetworkMessageBin.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

using namespace tavmesh;

namespace {

// Both flags outlive the piece that raised them, while last holds the outcome of the latest feed.
struct Result {
    QList<QByteArray> delivered;
    StFrameCutter::Outcome last = StFrameCutter::Outcome::Continue;
    bool sawException = false;
    bool failed = false;
};

Result cutInPieces(const QByteArray& body, qsizetype pieceSize) {
    StFrameCutter cutter;
    Result result;
    // The loop does not stop at an exception or a failure, so a body in pieces also tests what the
    // cutter does with bytes fed after its end. mid() shortens the last piece: 10 bytes in fours
    // go in as 4, 4 and 2.
    for (qsizetype at = 0; at < body.size(); at += pieceSize) {
        result.last = cutter.feed(body.mid(at, pieceSize), [&](const QByteArray& message) {
            result.delivered.append(message);
            return true;
        });
        // Gathered over all feeds because the next one overwrites last: an exception in the second
        // of five pieces would otherwise be lost.
        result.sawException = result.sawException || result.last == StFrameCutter::Outcome::Exception;
        result.failed = result.failed || result.last == StFrameCutter::Outcome::Failed;
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Gives 1 to 64: a first byte of 63 gives 64, and 64 gives 1 again. A size of 0 would keep
    // cutInPieces() from ever advancing.
    const qsizetype pieceSize = qsizetype(data[0] % 64) + 1;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const Result whole = cutInPieces(body, qMax<qsizetype>(body.size(), 1));
    const Result pieces = cutInPieces(body, pieceSize);
    if (whole.delivered != pieces.delivered) {
        fuzz::fail("the pieces change what is delivered");
    }
    if (whole.failed != pieces.failed || whole.sawException != pieces.sawException) {
        fuzz::fail("the pieces change how the response ends");
    }
    // The two lists have been compared above, so decoding one of them is enough.
    for (const QByteArray& message : whole.delivered) {
        const auto decoded = NetworkMessageBin::create(message);
        if (!decoded || decoded->msgType() == QLatin1String(kMsgTypeException)) {
            fuzz::fail("a delivered message is not a binary message other than an exception");
        }
    }
    return 0;
}
