// What the benchmarks against an in-process reference server share: the server on an ephemeral
// HTTPS port with a generated certificate the client trusts, and a main() without log output.
#pragma once

#include "bench/Aims.h"

#include "core/SecurityManager.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"
#include "platform/security/KeyStore.h"
#include "platform/security/SqliteKeyStore.h"
#include "server/login/CertificateGenerator.h"
#include "server/ServerConfig.h"
#include "server/TavmeshServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace tavmesh::bench {

// The HTTP pool's threads of the bench's servers.
constexpr int kServerThreads = 4;
constexpr auto kLogin = "bench-user";
constexpr auto kPassword = "bench-password";

// Generates the server's certificates into folder and makes the client trust their root.
inline bool trustGeneratedCertificates(const QString& folder) {
    if (!server::CertificateGenerator::generate(folder)) {
        return false;
    }
    platform::Paths::setOverride(platform::Paths::Kind::Resources, folder);
    platform::KeyStore::setShared(
        std::make_shared<platform::SqliteKeyStore>(QDir(folder).filePath("keys.sqlite")));
    SecurityManager::instance();
    return true;
}

// Generates the certificates into folder, makes the client trust them and creates the server, not
// started yet, with the configuration adjust leaves; null when any step fails.
inline std::unique_ptr<server::TavmeshServer>
createServer(const QString& folder, const std::function<void(server::ServerConfig&)>& adjust = {}) {
    if (!trustGeneratedCertificates(folder)) {
        return nullptr;
    }

    server::ServerConfig config;
    config.httpPort = -1;
    config.httpsPort = 0;
    config.threads = kServerThreads;
    config.tlsCertificate = QDir(folder).filePath(server::CertificateGenerator::kServerCertificateFileName);
    config.tlsKey = QDir(folder).filePath(server::CertificateGenerator::kServerKeyFileName);
    config.login = QString::fromLatin1(kLogin);
    config.password = QString::fromLatin1(kPassword);
    config.dataDir = QDir(folder).filePath("data");
    config.logLevel = QStringLiteral("ERROR");
    if (adjust) {
        adjust(config);
    }
    return server::TavmeshServer::create(config);
}

inline QString repositoryUrl(const server::TavmeshServer* server) {
    return QStringLiteral("https://localhost:%1/repository").arg(server ? server->httpsPort() : 0);
}

// The value at that fraction of sorted values (0 when there is none).
inline double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index = std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())));
    return sorted[index];
}

// The CPU time the calling thread has used so far, in microseconds.
inline double threadCpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// Runs body(0) .. body(count - 1) each on a thread of its own, all at once, and waits for them all.
inline void runOnThreads(int count, const std::function<void(int)>& body) {
    std::vector<QThread*> threads;
    for (int t = 0; t < count; ++t) {
        threads.push_back(QThread::create(body, t));
        threads.back()->start();
    }
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
}

// beforeExit runs after the benchmarks, while the application object still lives; then aims prints
// the benchmark's aims from the figures of the runs.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& beforeExit = {},
                         const std::function<void(const AimReporter&)>& aims = {}) {
    QCoreApplication app(argc, argv);
    // One certificate line per connection would swamp the figures.
    platform::LogSink::setWriter([](const QString&) {});
    AimReporter reporter;
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks(&reporter);
    ::benchmark::Shutdown();
    if (beforeExit) {
        beforeExit();
    }
    if (aims) {
        aims(reporter);
    }
    return 0;
}

} // namespace tavmesh::bench
