// Base64 of 1 KiB, an exchanged block and 1 MiB, ours beside OpenSSL's block functions on the same bytes.
#include "core/Base64.h"

#include <QRandomGenerator>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <vector>

namespace {

// The fixed seed gives the same bytes for a size on each call, so the benchmarks compare like with
// like.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(42);
    for (auto& b : bytes) {
        b = char(rng.bounded(256));
    }
    return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
    const QByteArray bytes = randomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavmesh::Base64::encode(bytes));
    }
    // Encoders count the raw bytes read, decoders the characters read, so the rates of the two
    // groups are not directly comparable.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The forms the XML messages keep large values in: ASCII bytes, no UTF-16.
void BM_Base64EncodeAscii(benchmark::State& state) {
    const QByteArray bytes = randomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavmesh::Base64::encodeAscii(bytes));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Base64DecodeAsciiText(benchmark::State& state) {
    // Encoded before the loop, so only the decoding is timed.
    const QByteArray text = tavmesh::Base64::encodeAscii(randomBytes(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavmesh::Base64::decodeText(text));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_OpenSslEncode(benchmark::State& state) {
    const QByteArray bytes = randomBytes(state.range(0));
    // Four characters for each started group of three bytes, plus the terminating null
    // EVP_EncodeBlock writes: 1024 bytes need 342 * 4 + 1 = 1369. The buffer is made once, outside
    // the timed loop.
    std::vector<unsigned char> out((bytes.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(
            out.data(), reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size())));
        // The call returns only a length; this makes the compiler treat the bytes written to out
        // as used.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Base64DecodeText(benchmark::State& state) {
    const QString text = tavmesh::Base64::encode(randomBytes(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavmesh::Base64::decode(text));
    }
    // Counts UTF-16 units, one per Base64 character, not the bytes they take in memory.
    state.SetBytesProcessed(state.iterations() * text.size());
}

// Same decoding from 8-bit characters, the input form EVP_DecodeBlock takes as well.
void BM_Base64DecodeChars(benchmark::State& state) {
    const QByteArray text = tavmesh::Base64::encode(randomBytes(state.range(0))).toLatin1();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavmesh::Base64::decode(text.constData(), text.size()));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_OpenSslDecode(benchmark::State& state) {
    const QByteArray text = tavmesh::Base64::encode(randomBytes(state.range(0))).toLatin1();
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 1368
    // characters give 1026 bytes for 1024 real ones.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(
            out.data(), reinterpret_cast<const unsigned char*>(text.constData()), int(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

constexpr int kKiB = 1024;
constexpr int kMiB = 1024 * 1024;
// An exchanged block.
constexpr int kBlock = 100000;

// The argument is the raw size for decoders too: 1 KiB means 1368 characters to decode.
BENCHMARK(BM_Base64Encode)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_Base64EncodeAscii)->Arg(kKiB)->Arg(kBlock)->Arg(kMiB);
BENCHMARK(BM_Base64DecodeAsciiText)->Arg(kKiB)->Arg(kBlock)->Arg(kMiB);
BENCHMARK(BM_OpenSslEncode)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_Base64DecodeText)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_Base64DecodeChars)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_OpenSslDecode)->Arg(kKiB)->Arg(kMiB);

} // namespace

BENCHMARK_MAIN();
