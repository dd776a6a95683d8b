// The long poll's frame reassembly: a reply cut into pieces anywhere must give the same messages and
// the same end as the reply read in one piece, and every message must encode and read back the same.
#include "communication/ProxyPollReader.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>

using namespace tavmesh;

namespace {

struct Reading {
    QList<std::shared_ptr<NetworkMessageXml>> messages;
    std::optional<int> exceptionCode;
    bool tooLong = false;
};

Reading read(const QByteArray& reply, const QList<qsizetype>& cuts) {
    ProxyPollReader reader;
    Reading reading;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= cuts.size(); ++i) {
        const qsizetype to = i < cuts.size() ? cuts.at(i) : reply.size();
        const QByteArray piece = reply.mid(from, to - from);
        const ProxyPollReader::Outcome outcome = reader.feed(piece);
        reading.messages.append(outcome.messages);
        if (reading.exceptionCode && outcome.exceptionCode != reading.exceptionCode) {
            fuzz::fail("a later piece ends the reply differently");
        }
        reading.exceptionCode = outcome.exceptionCode;
        reading.tooLong = reading.tooLong || outcome.tooLong;
        if (reader.bufferedBytes() > qsizetype(ProxyPollReader::kMaxFrameLength) + 4 + piece.size()) {
            fuzz::fail("the reader holds more than a frame and a piece");
        }
        from = to;
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    return 0;
}

// The first byte says how many cut points follow, two bytes each; the rest is the reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const qsizetype cutCount = data[0] % 16;
    const qsizetype head = 1 + 2 * cutCount;
    if (size_t(head) > size) {
        return 0;
    }
    const QByteArray reply(reinterpret_cast<const char*>(data + head), qsizetype(size) - head);
    QList<qsizetype> cuts;
    for (qsizetype i = 0; i < cutCount; ++i) {
        const qsizetype at = (qsizetype(data[1 + 2 * i]) << 8 | data[2 + 2 * i]) % (reply.size() + 1);
        cuts.append(at);
    }
    std::sort(cuts.begin(), cuts.end());

    const Reading whole = read(reply, {});
    const Reading pieces = read(reply, cuts);
    if (whole.messages.size() != pieces.messages.size() || whole.exceptionCode != pieces.exceptionCode ||
        whole.tooLong != pieces.tooLong) {
        fuzz::fail("cutting the reply changed what it gives");
    }
    if (whole.exceptionCode && whole.tooLong) {
        fuzz::fail("a reply ended twice");
    }
    for (qsizetype i = 0; i < whole.messages.size(); ++i) {
        if (!fuzz::sameMessage(*whole.messages.at(i), *pieces.messages.at(i))) {
            fuzz::fail("cutting the reply changed a message");
        }
        if (whole.messages.at(i)->msgType() == QLatin1String(kMsgTypeException)) {
            fuzz::fail("an exception frame was delivered");
        }
        fuzz::readAllValues(*whole.messages.at(i));
        fuzz::checkRoundTrip<NetworkMessageXml>(*whole.messages.at(i), whole.messages.at(i)->encode());
    }
    return 0;
}
