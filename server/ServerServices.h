#pragma once

#include "server/AddressAuthority.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/store/SqliteRepositoryStore.h"
#include "server/proxy/ProxyService.h"
#include "server/streaming/StreamingService.h"

#include <memory>

namespace tavmesh::server {

class BrokerService;
class RepositoryService;
class TavmeshServer;
struct ServerConfig;

// The services tavmesh-server runs on its servlets, set up from its configuration: the repository,
// the proxy, the broker, whose publications go to the proxy's queue as pushes sent from the
// configured broker sender address (an address no client may use), and the streaming proxy. One
// AddressAuthority, from the server's logins, says for all four whose each address is. The
// repository's and the broker's stores are kept in the data folder; the proxies' queues live in
// memory. The program and the tests that run the server in-process set them up alike.
struct ServerServices {
    struct Options {
        ProxyServiceOptions proxy;
        MemoryBrokerStore::Limits brokerStore;
        AddressClaims::Limits claims;
        // The repository's limits, but for its total, which is the configuration's.
        MemoryRepositoryLimits repositoryStore;
        // The wall clock the repository's leases run on across a restart (tests move it on).
        SqliteRepositoryStore::WallClock repositoryClock;
        // The streaming proxy's deadlines (tests shorten them).
        StreamingSettings streaming;
    };

    std::shared_ptr<AddressAuthority> addresses;

    std::shared_ptr<RepositoryService> repository;
    std::shared_ptr<ProxyService> proxy;
    std::shared_ptr<BrokerService> broker;
    std::shared_ptr<StreamingService> streaming;

    // Empty, or why nothing was installed: a store's file in the data folder that is not the
    // server's own (a link, another user's file), named, which the server does not start with.
    QString error;

    // Before the server starts; every service null when error is set.
    static ServerServices install(TavmeshServer& server, const ServerConfig& config, Options options = {});
};

} // namespace tavmesh::server
