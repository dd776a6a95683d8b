/*
 * Groups the size limits and timeouts for a server's HTTP connections with the router, session
 * lookup and logger they work with.
 */
#pragma once

#include "core/TavLogger.h"
#include "server/HttpExchange.h"
#include "server/ServletRouter.h"

#include <chrono>
#include <memory>

namespace tavmesh::server {

// What every connection of a server shares.
struct HttpSessionEnvironment {
    // 4,194,304 bytes, 256 times the header limit below.
    static constexpr qsizetype kMaxRequestBody = 4 * 1024 * 1024;
    static constexpr std::uint32_t kMaxHeaderSize = 16 * 1024;
    static constexpr std::chrono::seconds kIdleTimeout{60};
    static constexpr std::chrono::seconds kHandshakeTimeout{30};

    // Const, so a connection cannot change the router through this pointer.
    std::shared_ptr<const ServletRouter> router;
    HttpExchange::SessionLookup sessions;
    std::shared_ptr<TavLogger> log;
};

} // namespace tavmesh::server
