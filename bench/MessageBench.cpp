// Encode and decode rates of a typical request (five keyed text values) in both message forms.
// Floors: for the XML reader a bare expat parse of the same bytes by one reused parser, in our own
// layout and in another one (a declaration, indentation, line feeds as carriage return and line
// feed) that the reader's shortcut does not take; for the binary form a bare length-prefixed copy of
// the same fields into the codec's own bytes and back (texts converted to and from UTF-8, values
// copied), with none of the message's bookkeeping, timed in turn with the codec (BM_BinRatios).
// Aims: each at most twice its floor.
#include "Aims.h"
#include "core/NetworkMessageBin.h"
#include "core/NetworkMessageXml.h"
#include "platform/xml/XmlParser.h"

#include <QStringEncoder>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <optional>
#include <expat.h>

using namespace tavmesh;

namespace {

template <class Message> std::shared_ptr<Message> typicalRequest() {
    auto m = std::make_shared<Message>(QStringLiteral("REQID_42"), QStringLiteral("Register"),
                                       QStringLiteral("MsgTypeRequest"), QStringLiteral("tav://device/alice"),
                                       QStringLiteral("tav://server/repository"));
    m->addPayload(QStringLiteral("5F2C9A0E-11B4-4C1D-9A77-0C6B1E0D3A21"), QStringLiteral("sessionID"));
    m->addPayload(QStringLiteral("Alice"), QStringLiteral("name"));
    m->addPayload(QStringLiteral("address"), QStringLiteral("type"));
    m->addPayload(QStringLiteral("192.168.1.20:9240"), QStringLiteral("address"));
    m->addPayload(QStringLiteral("3"), QStringLiteral("version"));
    return m;
}

template <class Message> void encode(benchmark::State& state) {
    const auto m = typicalRequest<Message>();
    qsizetype size = 0;
    for (auto _ : state) {
        const auto bytes = m->encode();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

template <class Message> void decode(benchmark::State& state) {
    const QByteArray bytes = typicalRequest<Message>()->encode();
    for (auto _ : state) {
        auto m = Message::create(bytes);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_XmlEncode(benchmark::State& state) {
    encode<NetworkMessageXml>(state);
}
void BM_XmlDecode(benchmark::State& state) {
    decode<NetworkMessageXml>(state);
}
void BM_BinEncode(benchmark::State& state) {
    encode<NetworkMessageBin>(state);
}
void BM_BinDecode(benchmark::State& state) {
    decode<NetworkMessageBin>(state);
}

// The same message as another writer may lay it out: what an XML parser reads alike.
QByteArray otherLayout(QByteArray bytes) {
    bytes.replace(">\n<", ">\r\n  <");
    bytes.replace("  </NetworkMessage>", "</NetworkMessage>");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + bytes;
}

// The floor: expat alone, with handlers that do nothing, one parser reset for each document.
class BareExpat {
public:
    BareExpat() : parser_(XML_ParserCreate(nullptr)) {}
    ~BareExpat() { XML_ParserFree(parser_); }
    BareExpat(const BareExpat&) = delete;
    BareExpat& operator=(const BareExpat&) = delete;

    bool parse(const QByteArray& bytes) {
        XML_ParserReset(parser_, nullptr);
        XML_SetElementHandler(
            parser_, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser_, [](void*, const XML_Char*, int) {});
        return XML_Parse(parser_, bytes.constData(), int(bytes.size()), XML_TRUE) == XML_STATUS_OK;
    }

private:
    XML_Parser parser_;
};

bool bareParse(const QByteArray& bytes) {
    static BareExpat expat;
    return expat.parse(bytes);
}

// The platform wrapper with a delegate that does nothing: what the wrapper adds to the parse.
bool wrapperParse(const QByteArray& bytes) {
    struct Ignore : platform::XmlParserDelegate {
        void startElement(QUtf8StringView, const platform::XmlAttributes&) override {}
        void characters(QUtf8StringView) override {}
        void endElement(QUtf8StringView) override {}
    } ignore;
    platform::XmlParser parser(ignore);
    return parser.parse(bytes);
}

void BM_ExpatParse(benchmark::State& state) {
    const QByteArray bytes = typicalRequest<NetworkMessageXml>()->encode();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareParse(bytes));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_XmlDecodeOtherLayout(benchmark::State& state) {
    const QByteArray bytes = otherLayout(typicalRequest<NetworkMessageXml>()->encode());
    if (!NetworkMessageXml::create(bytes)) {
        state.SkipWithError("the other layout does not decode");
        return;
    }
    for (auto _ : state) {
        auto m = NetworkMessageXml::create(bytes);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_ExpatParseOtherLayout(benchmark::State& state) {
    const QByteArray bytes = otherLayout(typicalRequest<NetworkMessageXml>()->encode());
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareParse(bytes));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The binary form's floor: the same fields in the same layout (a 2-byte big-endian length before
// each, the texts in UTF-8), by a bare loop over one buffer sized beforehand. Out: the header texts
// and the keys converted from UTF-16 by Qt's own encoder, the values copied as the UTF-8 bytes the
// message keeps them as. In: the texts converted back by Qt's own decoder, the values copied out.
// The same conversions and copies as the codec's, none of its bookkeeping.
struct BareFields {
    QString header[5];
    QString keys[5];
    QByteArray values[5];
};

BareFields typicalFields() {
    const auto m = typicalRequest<NetworkMessageBin>();
    BareFields f{{m->msgID(), m->msgType(), m->msgOperation(), m->senderId(), m->destinationId()}, {}, {}};
    int i = 0;
    for (const char* key : {"sessionID", "name", "type", "address", "version"}) {
        f.keys[i] = QString::fromLatin1(key);
        f.values[i++] = m->getPayloadRawWithKey(QString::fromLatin1(key)).value_or(QByteArray());
    }
    return f;
}

constexpr qsizetype kBareLength = 2;

char* bareLength(char* at, qsizetype length) {
    at[0] = char((length >> 8) & 0xFF);
    at[1] = char(length & 0xFF);
    return at + kBareLength;
}

char* bareText(QStringEncoder& utf8, char* at, const QString& text) {
    char* const end = utf8.appendToBuffer(at + kBareLength, text);
    bareLength(at, end - at - kBareLength);
    return end;
}

char* bareBytes(char* at, const QByteArray& bytes) {
    at = bareLength(at, bytes.size());
    std::memcpy(at, bytes.constData(), size_t(bytes.size()));
    return at + bytes.size();
}

QByteArray bareCopyOut(const BareFields& f) {
    qsizetype room = 4 + 1;
    for (const QString& text : f.header) {
        room += kBareLength + 3 * text.size();
    }
    for (int i = 0; i < 5; ++i) {
        room += 2 * kBareLength + 3 * f.keys[i].size() + f.values[i].size();
    }
    QByteArray out(room, Qt::Uninitialized);
    QStringEncoder utf8(QStringEncoder::Utf8);
    char* at = out.data();
    *at++ = NetworkMessageBin::kMagic0;
    *at++ = NetworkMessageBin::kMagic1;
    at += 2;
    for (const QString& text : f.header) {
        at = bareText(utf8, at, text);
    }
    *at++ = char(5);
    for (int i = 0; i < 5; ++i) {
        at = bareBytes(bareText(utf8, at, f.keys[i]), f.values[i]);
    }
    out.truncate(at - out.constData());
    bareLength(out.data() + 2, out.size() - 4);
    return out;
}

std::optional<BareFields> bareCopyIn(const QByteArray& bytes) {
    BareFields f;
    const char* const begin = bytes.constData();
    qsizetype at = 4;
    const auto field = [&](qsizetype* length) {
        if (bytes.size() - at < kBareLength) {
            return false;
        }
        *length = (qsizetype(quint8(begin[at])) << 8) | quint8(begin[at + 1]);
        at += kBareLength;
        return *length <= bytes.size() - at;
    };
    qsizetype length = 0;
    for (QString& text : f.header) {
        if (!field(&length)) {
            return std::nullopt;
        }
        text = QString::fromUtf8(QByteArrayView(begin + at, length));
        at += length;
    }
    if (at >= bytes.size() || quint8(begin[at]) != 5) {
        return std::nullopt;
    }
    ++at;
    for (int i = 0; i < 5; ++i) {
        if (!field(&length)) {
            return std::nullopt;
        }
        f.keys[i] = QString::fromUtf8(QByteArrayView(begin + at, length));
        at += length;
        if (!field(&length)) {
            return std::nullopt;
        }
        f.values[i] = QByteArray(begin + at, length);
        at += length;
    }
    return f;
}

// The floor writes the codec's own bytes, or it would not be the same work.
bool bareWritesTheCodecsBytes(benchmark::State& state) {
    if (bareCopyOut(typicalFields()) != typicalRequest<NetworkMessageBin>()->encode()) {
        state.SkipWithError("the floor does not write the codec's bytes");
        return false;
    }
    return true;
}

void BM_BareCopyEncode(benchmark::State& state) {
    if (!bareWritesTheCodecsBytes(state)) {
        return;
    }
    const BareFields f = typicalFields();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareCopyOut(f));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareCopyDecode(benchmark::State& state) {
    if (!bareWritesTheCodecsBytes(state)) {
        return;
    }
    const QByteArray bytes = bareCopyOut(typicalFields());
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareCopyIn(bytes));
    }
    state.SetItemsProcessed(state.iterations());
}

// The codec and its floor taken in turn within each iteration, 32 of each at a time, so that a
// shared machine's load weighs on both alike: their times and the ratios the aims are judged on.
void BM_BinRatios(benchmark::State& state) {
    if (!bareWritesTheCodecsBytes(state)) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    constexpr int kTurn = 32;
    const auto message = typicalRequest<NetworkMessageBin>();
    const BareFields fields = typicalFields();
    const QByteArray bytes = message->encode();
    Clock::duration encode{};
    Clock::duration bareEncode{};
    Clock::duration decode{};
    Clock::duration bareDecode{};
    const auto timed = [](Clock::duration& total, const auto& work) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kTurn; ++i) {
            work();
        }
        total += Clock::now() - start;
    };
    for (auto _ : state) {
        timed(encode, [&] { benchmark::DoNotOptimize(message->encode()); });
        timed(bareEncode, [&] { benchmark::DoNotOptimize(bareCopyOut(fields)); });
        timed(decode, [&] { benchmark::DoNotOptimize(NetworkMessageBin::create(bytes)); });
        timed(bareDecode, [&] { benchmark::DoNotOptimize(bareCopyIn(bytes)); });
    }
    const double n = double(state.iterations()) * kTurn;
    const auto ns = [n](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
    state.counters["encode_ns"] = ns(encode);
    state.counters["bare_encode_ns"] = ns(bareEncode);
    state.counters["decode_ns"] = ns(decode);
    state.counters["bare_decode_ns"] = ns(bareDecode);
    state.counters["encode_ratio"] = ns(encode) / ns(bareEncode);
    state.counters["decode_ratio"] = ns(decode) / ns(bareDecode);
}

void BM_XmlParserWrapper(benchmark::State& state) {
    const QByteArray bytes = typicalRequest<NetworkMessageXml>()->encode();
    for (auto _ : state) {
        benchmark::DoNotOptimize(wrapperParse(bytes));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The three above taken in turn within each iteration, so that a shared machine's load weighs on
// all alike: their times and the wrapper's and the whole decode's ratios to the bare parse.
void BM_XmlReaderRatios(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const QByteArray bytes = typicalRequest<NetworkMessageXml>()->encode();
    Clock::duration bare{};
    Clock::duration wrapper{};
    Clock::duration decode{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(bareParse(bytes));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(wrapperParse(bytes));
        auto t2 = Clock::now();
        auto m = NetworkMessageXml::create(bytes);
        benchmark::DoNotOptimize(m);
        m.reset();
        auto t3 = Clock::now();
        bare += t1 - t0;
        wrapper += t2 - t1;
        decode += t3 - t2;
    }
    const double n = double(state.iterations());
    const auto us = [n](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / n;
    };
    state.counters["bare_us"] = us(bare);
    state.counters["wrapper_us"] = us(wrapper);
    state.counters["decode_us"] = us(decode);
    state.counters["wrapper_ratio"] = us(wrapper) / us(bare);
    state.counters["decode_ratio"] = us(decode) / us(bare);
}

// A long list of keyed values from a peer: the time per value must stay flat as the count grows.
void BM_XmlDecodeManyKeys(benchmark::State& state) {
    NetworkMessageXml m(QStringLiteral("REQID_1"), QStringLiteral("Register"),
                        QStringLiteral("MsgTypeRequest"), QString());
    for (int64_t i = 0; i < state.range(0); ++i) {
        m.addPayload(QStringLiteral("v"), QStringLiteral("key%1").arg(i));
    }
    const QByteArray bytes = m.encode();
    for (auto _ : state) {
        auto decoded = NetworkMessageXml::create(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK(BM_XmlEncode);
BENCHMARK(BM_XmlDecode);
BENCHMARK(BM_BinEncode);
BENCHMARK(BM_BinDecode);
BENCHMARK(BM_ExpatParse);
BENCHMARK(BM_XmlParserWrapper);
BENCHMARK(BM_XmlReaderRatios);
BENCHMARK(BM_XmlDecodeOtherLayout);
BENCHMARK(BM_ExpatParseOtherLayout);
BENCHMARK(BM_BareCopyEncode);
BENCHMARK(BM_BareCopyDecode);
BENCHMARK(BM_BinRatios);
BENCHMARK(BM_XmlDecodeManyKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    bench::AimReporter reporter;
    bench::runWithAims(argc, argv, reporter);
    reporter.timeRatio("xml-decode-own-layout", "BM_XmlDecode", "BM_ExpatParse", 2.0);
    reporter.timeRatio("xml-decode-other-layout", "BM_XmlDecodeOtherLayout", "BM_ExpatParseOtherLayout", 2.0);
    // Judged on the turns taken together, which a loaded machine weighs on alike; the separate runs
    // above give the times alone.
    bench::AimReporter::atMost("bin-encode", reporter.counter("BM_BinRatios", "encode_ratio"), 2.0, "x",
                               "the bare copy in turn");
    bench::AimReporter::atMost("bin-decode", reporter.counter("BM_BinRatios", "decode_ratio"), 2.0, "x",
                               "the bare copy in turn");
    return 0;
}
