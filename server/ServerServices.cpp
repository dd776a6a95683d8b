#include "server/ServerServices.h"

#include "server/broker/BrokerService.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/store/MemoryStreamRouteStore.h"
#include "server/repository/RepositoryService.h"
#include "server/store/SqliteBrokerStore.h"
#include "server/ServerConfig.h"
#include "server/store/SqliteRepositoryStore.h"
#include "server/streaming/StreamingService.h"
#include "server/TavmeshServer.h"

#include <QDir>

namespace tavmesh::server {

ServerServices ServerServices::install(TavmeshServer& server, const ServerConfig& config, Options options) {
    ServerServices services;
    AddressAuthority::Settings addresses = AddressAuthority::settingsFor(config);
    // The server's own view of the personal logins, which its logins and sessions share.
    addresses.personalLogins = server.personalLogins();
    addresses.claims = options.claims;
    services.addresses = std::make_shared<AddressAuthority>(std::move(addresses));

    MemoryRepositoryLimits limits = options.repositoryStore;
    limits.maxBytes = qint64(config.maxRepositoryMiB) * 1024 * 1024;
    RepositoryService::Options repositoryOptions;
    repositoryOptions.matching.slots = config.discoveryThreads;
    repositoryOptions.addresses = services.addresses;
    // Kept in the data folder across a restart; the memory store answers the requests. A file there
    // that is not the server's own is refused and nothing is installed.
    const QString dataDir = config.dataDir.isEmpty() ? ServerConfig::defaultDataDir() : config.dataDir;
    std::shared_ptr<RepositoryStore> repositoryStore = SqliteRepositoryStore::open(
        QDir(dataDir).filePath(QString::fromLatin1(SqliteRepositoryStore::kFileName)),
        std::make_shared<MemoryRepositoryStore>(MemoryRepositoryStore::Clock(), limits),
        options.repositoryClock, &services.error);
    std::shared_ptr<BrokerStore> brokerStore =
        repositoryStore ? SqliteBrokerStore::inDataFolder(dataDir, options.brokerStore, &services.error)
                        : nullptr;
    if (!brokerStore) {
        services.addresses.reset();
        return services;
    }
    services.repository = std::make_shared<RepositoryService>(std::move(repositoryStore), repositoryOptions);
    RepositoryService::install(services.repository, *server.repository());

    options.proxy.addresses = services.addresses;
    services.proxy = std::make_shared<ProxyService>(options.proxy);
    ProxyService::install(services.proxy, *server.proxy());

    BrokerServiceOptions brokerOptions;
    brokerOptions.matching.slots = config.discoveryThreads;
    brokerOptions.addresses = services.addresses;
    // Each publication goes to the poll of its subscriber's address; topics, subscriptions and
    // events are kept across a restart.
    services.broker = std::make_shared<BrokerService>(std::move(brokerStore), services.proxy,
                                                      config.brokerSenderAddress, brokerOptions);
    BrokerService::install(services.broker, *server.broker());

    services.streaming = std::make_shared<StreamingService>(std::make_shared<MemoryStreamRouteStore>(),
                                                            options.streaming, services.addresses);
    StreamingService::install(services.streaming, *server.streamingProxy());
    return services;
}

} // namespace tavmesh::server
