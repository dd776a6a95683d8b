// The socket transport's reading side: any byte stream is cut into frames exactly as a socket
// server reads it. A stream is either broken off or yields messages, each of which must frame, read
// back and encode to the same bytes again.
#include "communication/LengthFraming.h"
#include "communication/SocketFrameReader.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

using namespace tavmesh;

namespace {

void checkFramedAgain(const NetworkMessageXml& message) {
    const QByteArray encoded = message.encode();
    const QByteArray framed = LengthFraming::frame(encoded);
    if (LengthFraming::lengthOf(framed.left(LengthFraming::kLengthSize)) != quint32(encoded.size())) {
        fuzz::fail("a frame does not announce its length");
    }
    if (encoded.size() > qsizetype(LengthFraming::kMaxFrameLength)) {
        return;
    }
    SocketFrameReader reader;
    if (reader.take(framed.left(LengthFraming::kLengthSize)) != SocketFrameReader::Outcome::NeedMore ||
        reader.take(framed.mid(LengthFraming::kLengthSize)) != SocketFrameReader::Outcome::Message) {
        fuzz::fail("a message's own frame is refused");
    }
    fuzz::checkRoundTrip<NetworkMessageXml>(*reader.message(), encoded);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray stream(reinterpret_cast<const char*>(data), qsizetype(size));
    SocketFrameReader reader;
    qsizetype at = 0;
    while (stream.size() - at >= reader.expected()) {
        const qsizetype wanted = reader.expected();
        if (wanted < 1 || wanted > qsizetype(LengthFraming::kMaxFrameLength)) {
            fuzz::fail("the reader asks for a read outside the frame limits");
        }
        const SocketFrameReader::Outcome outcome = reader.take(stream.mid(at, wanted));
        at += wanted;
        if (outcome == SocketFrameReader::Outcome::Close) {
            break;
        }
        if (outcome == SocketFrameReader::Outcome::Message) {
            if (reader.body().isEmpty() || !reader.message()) {
                fuzz::fail("a message without its bytes");
            }
            checkFramedAgain(*reader.message());
        }
    }
    return 0;
}
