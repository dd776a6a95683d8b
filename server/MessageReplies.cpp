/*
 * Builds the reply messages of the services. One helper creates an empty message in the wanted
 * form, copies the request's id and operation, sets the type and appends the values. response and
 * exception take the form from the caller, while respond and refuse take it from the servlet
 * context and pass the work on to them.
 */
#include "server/MessageReplies.h"

#include "core/NetworkMessage.h"
#include "server/http/ServletContext.h"

namespace tavmesh::server {

namespace {

std::shared_ptr<NetworkMessage> reply(const NetworkMessage& request, MessageForm form, const char* type,
                                      const QStringList& values) {
    std::shared_ptr<NetworkMessage> message = MessageCodec::create(form);
    message->setMsgID(request.msgID());
    message->setMsgOperation(request.msgOperation());
    message->setMsgType(QString::fromLatin1(type));
    // Parameters keep the order of the list; an empty list gives a reply without parameters.
    for (const QString& value : values) {
        message->addPayload(value);
    }
    return message;
}

} // namespace

std::shared_ptr<NetworkMessage> MessageReplies::response(const NetworkMessage& request, MessageForm form,
                                                         const QStringList& values) {
    return reply(request, form, kMsgTypeResponse, values);
}

std::shared_ptr<NetworkMessage> MessageReplies::exception(const NetworkMessage& request, MessageForm form,
                                                          const QString& reason) {
    return reply(request, form, kMsgTypeException, {reason});
}

std::shared_ptr<NetworkMessage> MessageReplies::refuse(const NetworkMessage& request, ServletContext& context,
                                                       const char* reason) {
    // Each byte of the reason becomes one character, so text beyond Latin-1 has to go to exception
    // as a QString.
    return exception(request, context.form(), QString::fromLatin1(reason));
}

std::shared_ptr<NetworkMessage> MessageReplies::respond(const NetworkMessage& request, ServletContext& context,
                                                        const QStringList& values) {
    return response(request, context.form(), values);
}

} // namespace tavmesh::server
