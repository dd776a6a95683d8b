/*
 * Recognises a reply that refuses a session id, and replaces that id by signing in again through
 * the facade's authentication manager. The header's sendRenewing joins the two steps: it tests the
 * first reply, asks for a new id and sends again only when that id is not null, so both failure
 * paths of renew return a null text.
 */
#include "core/SessionRefusal.h"

#include "core/Tavmesh.h"
#include "core/services/AuthenticationManagerBase.h"

namespace tavmesh {

namespace {
constexpr auto kFunction = "-[SessionRefusal renew]";
}

bool SessionRefusal::isRefusal(const NetworkMessage& reply) {
    // A reply without a first payload is read as an empty text, which differs from kReason, so
    // such an exception is not taken for a refusal.
    return reply.msgType() == QLatin1String(kMsgTypeException) &&
           reply.getPayloadWithIndex(0).value_or(QString()) == QLatin1String(kReason);
}

QString SessionRefusal::renew(const QString& serviceURL, const QString& refusedId,
                              const std::shared_ptr<NetworkMessage>& loginForm) {
    const auto facade = Tavmesh::instance();
    const auto manager = facade ? facade->authenticationManager() : nullptr;
    if (!manager || serviceURL.isEmpty()) {
        return {};
    }
    manager->forgetSessionIDForService(serviceURL, refusedId);
    const QString renewed = loginForm ? manager->getSessionIDForService(serviceURL, loginForm->makeEmpty())
                                      : manager->getSessionIDForService(serviceURL);
    // The same id again: another thread's request kept it, and the login it would need failed.
    if (renewed.isEmpty() || renewed == refusedId) {
        return {};
    }
    TavLogger::getLogFor(QStringLiteral("SessionRefusal"))
        ->infoMessage(QStringLiteral("The server no longer takes the session at %1: signed in again").arg(serviceURL),
                      kFunction);
    return renewed;
}

} // namespace tavmesh
