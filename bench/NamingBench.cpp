// The naming service against the reference repository: resolutions per second with the cache cold
// (every resolution asks the repository) and warm (the in-process store answers), and the
// repository's own discoveries by exact name and by uid beside a pattern that walks the whole
// store, over 1 000, 10 000 and 100 000 entries. Aims: resolution and discovery by name or uid
// flat in the size (at 100 000 entries at most 1.25 times the time at 1 000), and a warm resolution
// within 10 times the repository's own discovery by uid.
#include "bench/BenchServer.h"
#include "core/Extensions.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/NamingManager.h"
#include "discovery/NetDiscoveryRemote.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/repository/RepositoryService.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

using namespace tavmesh;

constexpr auto kNamingStore = "NamingStore";
constexpr auto kUserStore = "UserStore";
// The addresses resolved, spread over the store.
constexpr int kWorkingSet = 100;

QString addressText(int i) {
    return QStringLiteral("tavurl://phone%1:user%1@bench.org/sondrel/voice/room%2").arg(i).arg(i % 97);
}

std::shared_ptr<ResourceDescription> room(int i) {
    auto description = ResourceDescription::create();
    description->setUid(QStringLiteral("uid_%1").arg(i));
    description->setResName(QStringLiteral("room%1").arg(i));
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(QStringLiteral("owner%1").arg(i % 50));
    description->params().append(ResourceParam::create(QStringLiteral("member"), QStringLiteral("m%1").arg(i)));
    return description;
}

// The server, its store filled up to the size asked for, and a naming service logged in to it.
class Repository {
public:
    static Repository& shared() {
        static Repository repository;
        return repository;
    }
    bool ok() const { return server_ && naming_; }
    // The stores only grow: the benchmarks ask for sizes in increasing order. False when the
    // store refused an entry.
    bool fillNaming(int entries) {
        for (; namingFilled_ < entries; ++namingFilled_) {
            if (!stored(kNamingStore, NamingManager::createNamingResourceWithTAVURL(
                                          addressText(namingFilled_), QStringList{QStringLiteral("10.0.0.1")}, 5000,
                                          ""))) {
                return false;
            }
        }
        return true;
    }
    bool fillRooms(int entries) {
        for (; roomsFilled_ < entries; ++roomsFilled_) {
            if (!stored(kUserStore, room(roomsFilled_))) {
                return false;
            }
        }
        return true;
    }
    // An address of the working set, spread over the filled part.
    std::shared_ptr<TAVURL> address(int n) const {
        return TAVURL::create(addressText(int((qint64(n % kWorkingSet) * 7919) % namingFilled_)));
    }
    NamingManager& naming() { return *naming_; }
    server::MemoryRepositoryStore& store() { return *store_; }
    // Empties the in-process cache of the naming service.
    void coolDown() {
        if (const auto cache = DiscoveryStore::instanceOf(QString::fromLatin1(kNamingStore))) {
            for (const auto& entry : cache->getAllResourceContainers()) {
                cache->removeResource(entry->res()->uid(), entry->userID());
            }
        }
    }

private:
    bool stored(const char* storeId, const std::shared_ptr<ResourceDescription>& description) {
        return store_->registerEntry(QString::fromLatin1(storeId), description, QString::fromLatin1(bench::kLogin),
                                     std::chrono::hours(1), false) == server::RepositoryStore::RegisterResult::Stored;
    }

    Repository() {
        auto server = bench::createServer(dir_.path());
        if (!server) {
            return;
        }
        // Room for the largest store of the run: the limits are not what is measured.
        server::MemoryRepositoryLimits limits;
        limits.maxBytes = qint64(4) * 1024 * 1024 * 1024;
        limits.maxBytesPerUser = limits.maxBytes;
        store_ = std::make_shared<server::MemoryRepositoryStore>(server::MemoryRepositoryStore::Clock(), limits);
        server::RepositoryService::install(std::make_shared<server::RepositoryService>(store_), *server->repository());
        if (!server->start()) {
            return;
        }
        server_ = std::move(server);
        const QString url = bench::repositoryUrl(server_.get());
        if (!Tavmesh::instance()->startWithLogin(QString::fromLatin1(bench::kLogin), QString::fromLatin1(bench::kPassword),
                                                 QStringLiteral("bench-device"), url, url, QString(), 2, 2, nullptr)) {
            return;
        }
        DiscoveryManager::addStoreWithID(QString::fromLatin1(kNamingStore), NamingManager::kStoreCleanerDelay);
        auto remote = std::make_shared<NetDiscoveryRemote>();
        remote->setRemoteRepositoryURL(url);
        naming_ = NamingManager::create(std::make_shared<DiscoveryManager>(nullptr, remote), 2);
    }

    QTemporaryDir dir_;
    std::unique_ptr<server::TavmeshServer> server_;
    std::shared_ptr<server::MemoryRepositoryStore> store_;
    std::shared_ptr<NamingManager> naming_;
    int namingFilled_ = 0;
    int roomsFilled_ = 0;
};

// Arguments: the store size, and 1 for a warm cache.
void BM_Resolve(benchmark::State& state) {
    const bool useCache = state.range(1) != 0;
    Repository& repository = Repository::shared();
    if (!repository.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    if (!repository.fillNaming(int(state.range(0)))) {
        state.SkipWithError("store refused an entry");
        return;
    }
    repository.coolDown();
    if (useCache) {
        for (int n = 0; n < kWorkingSet; ++n) {
            repository.naming().solveDestination(repository.address(n), 10, true);
        }
    }
    int n = 0;
    for (auto _ : state) {
        if (repository.naming().solveDestination(repository.address(n++), 10, useCache).size() != 1) {
            state.SkipWithError("address not resolved");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Sizes outermost: the stores only grow.
void sizesThen(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> second) {
    for (int64_t entries : {1000, 10000, 100000}) {
        for (int64_t value : second) {
            b->Args({entries, value});
        }
    }
}

BENCHMARK(BM_Resolve)
    ->ArgNames({"entries", "warm"})
    ->Apply([](benchmark::internal::Benchmark* b) { sizesThen(b, {0, 1}); })
    ->Unit(benchmark::kMicrosecond);

std::shared_ptr<ResourceDescription> discoveryTemplate(int kind, int i) {
    auto request = ResourceDescription::create();
    switch (kind) {
    case 0: // by exact name
        request->setResName(QStringLiteral("room%1").arg(i));
        break;
    case 1: // by uid, escaped as a resolution's uid is
        request->setUid(Extensions::escapeRegExpChar(QStringLiteral("uid_%1").arg(i)));
        break;
    default: // the floor: the same entry found by a pattern that every entry is tried with
        request->setResName(QStringLiteral("*^room%1$").arg(i));
        break;
    }
    return request;
}

// One discovery in the repository's store. Arguments: the store size, and the template's kind
// (0 exact name, 1 uid, 2 the scan).
void BM_Discover(benchmark::State& state) {
    Repository& repository = Repository::shared();
    if (!repository.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    const int entries = int(state.range(0));
    if (!repository.fillRooms(entries)) {
        state.SkipWithError("store refused an entry");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        const int i = int((qint64(n++) * 104729) % entries);
        const auto found =
            repository.store().discover(QString::fromLatin1(kUserStore), {discoveryTemplate(int(state.range(1)), i)});
        if (found.size() != 1) {
            state.SkipWithError("entry not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Discover)
    ->ArgNames({"entries", "kind"})
    ->Apply([](benchmark::internal::Benchmark* b) { sizesThen(b, {0, 1, 2}); })
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return tavmesh::bench::runBenchmarks(argc, argv, {}, [](const tavmesh::bench::AimReporter& reporter) {
        reporter.timeRatio("resolve-warm-flat", "BM_Resolve/entries:100000/warm:1", "BM_Resolve/entries:1000/warm:1",
                           1.25);
        reporter.timeRatio("resolve-cold-flat", "BM_Resolve/entries:100000/warm:0", "BM_Resolve/entries:1000/warm:0",
                           1.25);
        reporter.timeRatio("discover-name-flat", "BM_Discover/entries:100000/kind:0", "BM_Discover/entries:1000/kind:0",
                           1.25);
        reporter.timeRatio("discover-uid-flat", "BM_Discover/entries:100000/kind:1", "BM_Discover/entries:1000/kind:1",
                           1.25);
        reporter.timeRatio("resolve-warm-vs-store", "BM_Resolve/entries:1000/warm:1", "BM_Discover/entries:1000/kind:1",
                           10);
    });
}
