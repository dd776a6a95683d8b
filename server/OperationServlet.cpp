/*
 * Routes a request by its operation name: login operations go to the login service, others to the
 * handler registered under that name, and an unknown name gets an exception reply. The handler
 * table is read without a lock, so it must not change while requests are being handled.
 */
#include "server/OperationServlet.h"

#include "core/NetworkMessage.h"
#include "server/ClientText.h"
#include "server/MessageReplies.h"

namespace tavmesh::server {

namespace {
constexpr const char* kFunction = "-[OperationServlet handle]";
}

OperationServlet::OperationServlet(QString name, std::shared_ptr<LoginService> logins)
    : LoggableObject(QStringLiteral("OperationServlet")), name_(std::move(name)), logins_(std::move(logins)) {
}

void OperationServlet::registerOperation(const QString& operation, Handler handler) {
    // A second registration under the same name replaces the first handler.
    operations_.insert(operation, std::move(handler));
}

std::shared_ptr<NetworkMessage> OperationServlet::handle(const NetworkMessage& request,
                                                         ServletContext& context) {
    const QString operation = request.msgOperation();
    // Made only when it is written: every request passes here.
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        log()->debugMessage(QStringLiteral("%1 request %2 at %3")
                                .arg(ClientText::forLog(operation), ClientText::forLog(request.msgID()), name_),
                            kFunction);
    }
    // Tested before the table, so a handler registered under a login operation's name is never
    // reached.
    if (LoginService::isLoginOperation(operation)) {
        return logins_->handle(request, context, name_);
    }
    const auto it = operations_.constFind(operation);
    if (it == operations_.constEnd()) {
        log()->warnMessage(
            QStringLiteral("Unknown operation %1 at %2").arg(ClientText::forLog(operation), name_),
            kFunction);
        return MessageReplies::exception(request, context.form(),
                                         QString::fromLatin1(kReasonUnknownOperation));
    }
    return it.value()(request, context);
}

void OperationServlet::drain() {
    // Runs on the calling thread, one after another; a drain that blocks holds up those behind it.
    for (const auto& drain : drains_) {
        drain();
    }
}

} // namespace tavmesh::server
