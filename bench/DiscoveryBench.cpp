// Cost of the description matching language: matches per second of a 3-parameter template
// against 10-parameter descriptions, and one discovery over stores of growing size.
#include "discovery/DescriptionMatcher.h"
#include "discovery/DiscoveryStore.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

using namespace tavmesh;

namespace {

// Total per description, counting the three parameters that templates name; the filler loop takes
// this minus 3, so 10 gives attr0 to attr6.
constexpr int kParamsPerDescription = 10;

// The same index gives an equal description on each call. Index 0 yields color red, size 0 and
// topic talk-0, which both matching benchmarks rely on.
std::shared_ptr<ResourceDescription> makeDescription(int index) {
    auto d = ResourceDescription::create();
    d->setOwner(QStringLiteral("user%1").arg(index % 50));
    d->setResName(QStringLiteral("room%1").arg(index));
    d->setResType(QStringLiteral("sondrel.room"));
    for (int p = 0; p < kParamsPerDescription - 3; ++p) {
        d->params().append(
            ResourceParam::create(QStringLiteral("attr%1").arg(p), QStringLiteral("value %1").arg(p)));
    }
    // A multiple of 100 is also a multiple of 20, so each red entry has size 0 and passes "<10"
    // too; color alone therefore sets the 1 in 100 share of matches.
    d->params().append(ResourceParam::create(QStringLiteral("color"), index % 100 == 0 ? "red" : "blue"));
    d->params().append(ResourceParam::create(QStringLiteral("size"), QString::number(index % 20)));
    d->params().append(
        ResourceParam::create(QStringLiteral("topic"), QStringLiteral("talk-%1").arg(index % 7)));
    return d;
}

// Owner and name are left unset here; the three values may be literals or expressions.
std::shared_ptr<ResourceDescription> makeTemplate(const QString& color, const QString& size,
                                                  const QString& topic) {
    auto t = ResourceDescription::create();
    t->setResType(QStringLiteral("sondrel.room"));
    t->params().append(ResourceParam::create(QStringLiteral("color"), color));
    t->params().append(ResourceParam::create(QStringLiteral("size"), size));
    t->params().append(ResourceParam::create(QStringLiteral("topic"), topic));
    return t;
}

// Literal values: no expression engine.
void BM_MatchLiteralTemplate(benchmark::State& state) {
    const auto desc = makeDescription(0);
    const auto request = makeTemplate(QStringLiteral("red"), QStringLiteral("0"), QStringLiteral("talk-0"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(DescriptionMatcher::matchesRequest(*request, *desc));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchLiteralTemplate);

// A searched expression, a number comparison and an anchored expression.
void BM_MatchPatternTemplate(benchmark::State& state) {
    const auto desc = makeDescription(0);
    const auto request =
        makeTemplate(QStringLiteral("*^re"), QStringLiteral("<10"), QStringLiteral("talk-[0-9]+"));
    // Checked once before timing, so that a failed match is not reported as the cost of a full
    // one. After SkipWithError the loop below runs no iterations, so no return is needed.
    if (!DescriptionMatcher::matchesRequest(*request, *desc)) {
        state.SkipWithError("template does not match");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(DescriptionMatcher::matchesRequest(*request, *desc));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchPatternTemplate);

// One discovery over a store of N entries, with the pattern template (1 in 100 matches).
void BM_DiscoverInStore(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    auto store = DiscoveryStore::create(QStringLiteral("BenchStore"), 60);
    // Filling the store stays outside the timed loop, so only the discovery is measured.
    for (int i = 0; i < size; ++i) {
        store->addResource(makeDescription(i), QStringLiteral("bench"), 60, true, false);
    }
    const ResourceDescriptionList templates{
        makeTemplate(QStringLiteral("*^re"), QStringLiteral("<10"), QStringLiteral("talk-[0-9]+"))};
    // Declared outside the loop so that the last result can be reported; the entries built to
    // match number 1, 100 and 1000 for the three sizes.
    qsizetype found = 0;
    for (auto _ : state) {
        found = store->getMultipleMatchingResources(templates, 0, false).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
    // Counts entries rather than discoveries, so the rates for different store sizes can be
    // compared.
    state.SetItemsProcessed(state.iterations() * size);
    store->terminate();
}
BENCHMARK(BM_DiscoverInStore)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so an argument still left, such as a
    // mistyped flag, ends the run with 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
