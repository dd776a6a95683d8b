#pragma once

#include "server/http/ServletContext.h"

#include <QString>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

// One servlet of the server, reached by the path of a POST. handle() answers the reply to send
// at once, or null when it took the exchange over through the context (a deferred reply or a
// frame stream). It runs on a thread of the server's pool and must not block.
class Servlet {
public:
    // The largest reply body the front writes (clients refuse larger ones); a servlet answers an
    // error instead of a reply that would be larger.
    static constexpr qsizetype kMaxReplyBytes = 64 * 1024 * 1024;

    virtual ~Servlet() = default;
    virtual QString name() const = 0;
    virtual std::shared_ptr<NetworkMessage> handle(const NetworkMessage& request,
                                                   ServletContext& context) = 0;
    // Whether a request may keep its body open after its head message: the head is handed to
    // handle() as soon as it has arrived, and the rest comes through ServletContext::readBodyFrames.
    virtual bool streamsRequestBody() const { return false; }
    // When the server stops, after its loop stopped and before it goes: ends the work of the
    // servlet's own threads that may still answer an exchange (it answers at once, into the stopped
    // loop) and waits for it. The servlet serves again when the server starts again.
    virtual void drain() {}
};

} // namespace tavmesh::server
