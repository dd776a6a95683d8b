// The speaker's side of the voice path, one 20 ms period at a time: each talker's packet into its
// ring, then the period rendered as the device takes it (linear samples). The floor is what one
// talker cost before talkers had rings of their own: a copy out of one buffer and the A-law
// decoding. Aims, per period: one talker under 1 us and within 3x of that floor (the ring lookup
// and the mixer's bookkeeping on top of the same copy and decoding); eight talkers under 5 us.
#include "app/model/VoiceMixer.h"
#include "platform/audio/ALaw.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using tavmesh::platform::audio::ALaw;
constexpr qsizetype kPeriod = 160;

std::vector<std::uint8_t> packet(int seed) {
    std::vector<std::uint8_t> p(kPeriod);
    for (qsizetype i = 0; i < kPeriod; ++i) {
        p[std::size_t(i)] = std::uint8_t(i * 37 + seed);
    }
    return p;
}

// The playback buffer as it was: one ring for everybody, A-law out, decoded by the device.
class OneBuffer {
public:
    static constexpr qsizetype kBound = 102400;
    void add(const std::uint8_t* bytes, qsizetype count) {
        const qsizetype overflow = size_ + count - kBound;
        if (overflow > 0) {
            start_ = (start_ + overflow) % kBound;
            size_ -= overflow;
        }
        const qsizetype end = (start_ + size_) % kBound;
        const qsizetype first = std::min(count, kBound - end);
        std::memcpy(ring_.data() + end, bytes, std::size_t(first));
        std::memcpy(ring_.data(), bytes + first, std::size_t(count - first));
        size_ += count;
    }
    qsizetype render(std::uint8_t* dest, qsizetype wanted) {
        const qsizetype copied = std::min(wanted, size_);
        const qsizetype first = std::min(copied, kBound - start_);
        std::memcpy(dest, ring_.data() + start_, std::size_t(first));
        std::memcpy(dest + first, ring_.data(), std::size_t(copied - first));
        start_ = (start_ + copied) % kBound;
        size_ -= copied;
        std::memset(dest + copied, 0xd5, std::size_t(wanted - copied));
        return copied;
    }

private:
    std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(std::size_t(kBound));
    qsizetype start_ = 0;
    qsizetype size_ = 0;
};

void BM_OneBufferCopyAndDecode(benchmark::State& state) {
    const auto in = packet(1);
    OneBuffer buffer;
    std::uint8_t alaw[kPeriod];
    std::int16_t pcm[kPeriod];
    for (auto _ : state) {
        buffer.add(in.data(), kPeriod);
        benchmark::DoNotOptimize(buffer.render(alaw, kPeriod));
        ALaw::decode(alaw, pcm, kPeriod);
        benchmark::DoNotOptimize(pcm);
    }
}

void BM_MixTalkers(benchmark::State& state) {
    const int talkers = int(state.range(0));
    sondrel::VoiceMixer mixer;
    std::vector<std::vector<std::uint8_t>> in;
    std::vector<QString> names;
    for (int t = 0; t < talkers; ++t) {
        in.push_back(packet(t));
        names.push_back(QStringLiteral("tavurl://dev:user%1@example.org/sondrel/room/localReceiver/").arg(t));
    }
    std::int16_t pcm[kPeriod];
    for (auto _ : state) {
        for (int t = 0; t < talkers; ++t) {
            mixer.add(names[std::size_t(t)], in[std::size_t(t)].data(), kPeriod);
        }
        benchmark::DoNotOptimize(mixer.renderLinear(pcm, kPeriod));
        benchmark::DoNotOptimize(pcm);
    }
}

BENCHMARK(BM_OneBufferCopyAndDecode);
BENCHMARK(BM_MixTalkers)->Arg(1)->Arg(2)->Arg(8);

} // namespace

BENCHMARK_MAIN();
