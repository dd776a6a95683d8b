#pragma once

#include "core/SessionRefusal.h"
#include "server/MessageCodec.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

class ServletContext;

// Replies under the id and operation of their request, in the request's form.
class MessageReplies {
public:
    // The refusal of a request whose session id names no live session, in every service.
    static constexpr const char* kReasonSession = SessionRefusal::kReason;

    // A "MsgTypeResponse" with the values as keyless parameters, in order.
    static std::shared_ptr<NetworkMessage> response(const NetworkMessage& request, MessageForm form,
                                                    const QStringList& values);
    // A "MsgTypeException" with the reason as its one parameter.
    static std::shared_ptr<NetworkMessage> exception(const NetworkMessage& request, MessageForm form,
                                                     const QString& reason);
    // The same in the form of the request the context serves; the reason is a text constant.
    static std::shared_ptr<NetworkMessage> refuse(const NetworkMessage& request, ServletContext& context,
                                                  const char* reason);
    static std::shared_ptr<NetworkMessage> respond(const NetworkMessage& request, ServletContext& context,
                                                   const QStringList& values);
};

} // namespace tavmesh::server
