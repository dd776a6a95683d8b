#pragma once

#include "server/MessageCodec.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

// Replies under the id and operation of their request, in the request's form.
class MessageReplies {
public:
    // A "MsgTypeResponse" with the values as keyless parameters, in order.
    static std::shared_ptr<NetworkMessage> response(const NetworkMessage& request, MessageForm form,
                                                    const QStringList& values);
    // A "MsgTypeException" with the reason as its one parameter.
    static std::shared_ptr<NetworkMessage> exception(const NetworkMessage& request, MessageForm form,
                                                     const QString& reason);
};

} // namespace tavmesh::server
