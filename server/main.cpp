#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/BrokerService.h"
#include "server/CertificateGenerator.h"
#include "server/MemoryBrokerStore.h"
#include "server/MemoryRepositoryStore.h"
#include "server/MemoryStreamRouteStore.h"
#include "server/RepositoryService.h"
#include "server/ServerCommandLine.h"
#include "server/StreamingService.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>

using namespace tavmesh::server;

namespace {

constexpr const char* kFunction = "-[TavmeshServer main]";

// Every connection takes a descriptor: take all the system allows this process.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int fail(const QString& message) {
    std::fprintf(stderr, "tavmesh-server: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by sigwait below, so every thread started from here blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    const ServerCommandLine::Result parsed = ServerCommandLine::parse(app.arguments());
    switch (parsed.action) {
    case ServerCommandLine::Action::Fail:
        return fail(parsed.message);
    case ServerCommandLine::Action::ShowHelp:
        std::fputs(qPrintable(parsed.message), stdout);
        return 0;
    case ServerCommandLine::Action::GenerateCertificates: {
        QString error;
        if (!CertificateGenerator::generate(parsed.certificateFolder, &error, parsed.replaceCertificates)) {
            return fail(error);
        }
        std::printf("Certificates written to %s\n", qPrintable(parsed.certificateFolder));
        return 0;
    }
    case ServerCommandLine::Action::Serve:
        break;
    }

    tavmesh::TavLogger::setDefaultLevel(parsed.config.logLevel);
    raiseOpenFileLimit();
    QString error;
    std::unique_ptr<TavmeshServer> server = TavmeshServer::create(parsed.config, &error);
    if (server) {
        MemoryRepositoryLimits limits;
        limits.maxBytes = qint64(parsed.config.maxRepositoryMiB) * 1024 * 1024;
        RepositoryService::Options options;
        options.matching.slots = parsed.config.discoveryThreads;
        RepositoryService::install(
            std::make_shared<RepositoryService>(
                std::make_shared<MemoryRepositoryStore>(MemoryRepositoryStore::Clock(), limits), options),
            *server->repository());
        ProxyServiceOptions proxyOptions;
        if (!parsed.config.brokerSenderAddress.isEmpty()) {
            proxyOptions.reservedSources.append(parsed.config.brokerSenderAddress);
        }
        auto proxy = std::make_shared<ProxyService>(proxyOptions);
        ProxyService::install(proxy, *server->proxy());
        // Each publication goes to the poll of its subscriber's address.
        BrokerService::install(std::make_shared<BrokerService>(std::make_shared<MemoryBrokerStore>(), proxy,
                                                               parsed.config.brokerSenderAddress),
                               *server->broker());
        StreamingService::install(
            std::make_shared<StreamingService>(std::make_shared<MemoryStreamRouteStore>()),
            *server->streamingProxy());
    }
    if (!server || !server->start(&error)) {
        return fail(error);
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    server->log()->infoMessage(QStringLiteral("Stopping on signal %1").arg(received), kFunction);
    server->stop();
    return 0;
}
