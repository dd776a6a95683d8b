// Encode and decode rates of a typical request (five keyed text values) in both message forms,
// beside a bare expat parse of the same XML bytes as the floor of the XML reader.
#include "core/NetworkMessageBin.h"
#include "core/NetworkMessageXml.h"
#include "platform/xml/XmlParser.h"

#include <benchmark/benchmark.h>
#include <chrono>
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

// The floor: expat alone, with handlers that do nothing.
bool bareParse(const QByteArray& bytes) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    const auto status = XML_Parse(p, bytes.constData(), int(bytes.size()), XML_TRUE);
    XML_ParserFree(p);
    return status == XML_STATUS_OK;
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
BENCHMARK(BM_XmlDecodeManyKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
