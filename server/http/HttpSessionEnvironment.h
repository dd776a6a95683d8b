#pragma once

#include "core/TavLogger.h"
#include "server/DropCounter.h"
#include "server/http/ConnectionShares.h"
#include "server/http/HttpExchange.h"
#include "server/http/HttpLimits.h"
#include "server/http/ReplyByteCap.h"
#include "server/login/ServiceHosts.h"
#include "server/http/ServletRouter.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace tavmesh::server {

// What every connection of a server shares.
struct HttpSessionEnvironment {
    static constexpr qsizetype kMaxRequestBody = 4 * 1024 * 1024;
    static constexpr std::uint32_t kMaxHeaderSize = 16 * 1024;
    static constexpr std::chrono::seconds kHandshakeTimeout{30};
    // After an error answered before the whole body was read, the rest of the body is read and
    // dropped for this long (and up to kMaxLingerBytes), so that the client reads the answer
    // instead of a reset connection.
    static constexpr std::chrono::seconds kLingerTimeout{5};
    static constexpr qint64 kMaxLingerBytes = 2 * kMaxRequestBody;
    // The answer to a GET of the probe path: clients that check they reach the server want text.
    static constexpr const char* kProbeText = "tavmesh-server is up\n";

    HttpLimits limits;
    // The path whose GET answers kProbeText; empty: every GET is answered 405.
    QString probePath;
    std::shared_ptr<const ServletRouter> router;
    HttpExchange::SessionLookup sessions;
    // Who the server is, for the URLs its requests were posted to.
    std::shared_ptr<const ServiceHosts> serviceHosts;
    std::shared_ptr<TavLogger> log;
    // Passed by every call reaching a connection from outside the loop; closed before the loop goes.
    const std::shared_ptr<ExchangeGate> gate = std::make_shared<ExchangeGate>();
    // The replies being built or waiting to be written, of every connection.
    const std::shared_ptr<ReplyByteCap> replyBytes = std::make_shared<ReplyByteCap>();

    // Each address's and login's share of the connections; made as the server starts.
    std::shared_ptr<ConnectionShares> shares;
    // Connections closed at their address's share, for the log.
    DropCounter refusedAtShare;

    std::atomic<int> connections{0};
    std::atomic<qint64> heldBodyBytes{0};
    // Set while new bodies are refused for the held-body cap, so that a burst logs one line.
    std::atomic<bool> heldBodyCapReached{false};

    // Counts bytes against the held-body cap; false (and nothing counted) when they do not fit.
    bool reserveBodyBytes(qint64 bytes);
    void releaseBodyBytes(qint64 bytes) { heldBodyBytes.fetch_sub(bytes); }
};

} // namespace tavmesh::server
