/*
 * Answers the repository's operations: registering a description, discovering by templates, and
 * removing one entry or those of an owner. Each handler identifies the caller first, then checks
 * its own parameters, makes one call to the store and turns the outcome into a reply. A failed
 * check returns an exception reply before the store is touched. install ties the handlers to their
 * operation names on a servlet, and its lambdas share ownership, so the service lives at least as
 * long as they do.
 */
#include "server/RepositoryService.h"

#include "core/NetworkMessage.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "server/ClientText.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"

#include <optional>

namespace tavmesh::server {

namespace {

// These names only mark log lines; both unregister operations log under the same one.
constexpr const char* kFunctionRegister = "-[RepositoryService register]";
constexpr const char* kFunctionDiscover = "-[RepositoryService discover]";
constexpr const char* kFunctionUnregister = "-[RepositoryService unregister]";

// What every operation checks first: the session's user and the store id.
struct Caller {
    // Comes from the session, not from a parameter. It is handed to the store as the owner when
    // registering and selects what unregisterOwner removes.
    QString user;
    QString storeId;
};

std::shared_ptr<NetworkMessage> refuse(const NetworkMessage& request, ServletContext& context,
                                       const char* reason) {
    return MessageReplies::exception(request, context.form(), QString::fromLatin1(reason));
}

// A positional parameter; null when that position holds one of the keyed parameters.
QString unkeyedAt(const NetworkMessage& request, int index) {
    for (const char* key : {RepositoryService::kStoreIdKey, RepositoryService::kCheckVersionKey}) {
        // Keyed parameters take up positions too. With the session id at 0 and the store id at 1,
        // asking for position 1 gives null, so a store id is not mistaken for a missing
        // description.
        if (request.getIndex(QString::fromLatin1(key)) == index) {
            return {};
        }
    }
    return MessageValues::at(request, index);
}

// Null reason on success.
const char* identify(const NetworkMessage& request, ServletContext& context, Caller* caller) {
    const QString sessionId = unkeyedAt(request, 0);
    // An empty or missing session id is refused without asking the context.
    const std::optional<QString> user = sessionId.isEmpty() ? std::nullopt : context.sessionUser(sessionId);
    if (!user) {
        return RepositoryService::kReasonSession;
    }
    // The user is filled in before the store id is checked, so caller may be half filled when a
    // reason is returned; handlers use it only after a null reason.
    caller->user = *user;
    caller->storeId = MessageValues::forKey(request, QString::fromLatin1(RepositoryService::kStoreIdKey));
    if (caller->storeId.isEmpty() || caller->storeId.size() > RepositoryService::kMaxStoreIdLength) {
        return RepositoryService::kReasonStoreId;
    }
    return nullptr;
}

std::shared_ptr<ResourceDescription> readDescription(const QString& text) {
    if (text.isEmpty()) {
        return nullptr;
    }
    // The limit is in UTF-8 bytes, while the size of a QString counts UTF-16 units: a text of 10
    // "é" has size 10 but takes 20 bytes. Checking before the parser runs bounds the work one
    // description can cause.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > RepositoryService::kMaxDescriptionBytes) {
        return nullptr;
    }
    ResourceDescriptionXMLParser parser;
    return parser.loadResourceDescriptionFromXML(bytes);
}

} // namespace

RepositoryService::RepositoryService(std::shared_ptr<RepositoryStore> store)
    : LoggableObject(QStringLiteral("RepositoryService")), store_(std::move(store)) {}

void RepositoryService::install(const std::shared_ptr<RepositoryService>& service,
                                OperationServlet& servlet) {
    // The service is captured by value as a shared pointer; a captured reference would dangle once
    // the caller's pointer is gone.
    servlet.registerOperation(QString::fromLatin1(kRegister),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->registerResource(request, context);
                              });
    servlet.registerOperation(QString::fromLatin1(kDiscover),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->discover(request, context);
                              });
    servlet.registerOperation(QString::fromLatin1(kUnregisterSingle),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->unregisterSingle(request, context);
                              });
    servlet.registerOperation(QString::fromLatin1(kUnregisterOwner),
                              [service](const NetworkMessage& request, ServletContext& context) {
                                  return service->unregisterOwner(request, context);
                              });
}

std::shared_ptr<NetworkMessage> RepositoryService::registerResource(const NetworkMessage& request,
                                                                    ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    const std::shared_ptr<ResourceDescription> description = readDescription(unkeyedAt(request, 1));
    // The uid has the same length limit here as in unregisterSingle, so an entry that was accepted
    // can also be named for removal.
    if (!description || description->uid().isEmpty() || description->uid().size() > kMaxUidLength) {
        return refuse(request, context, kReasonDescription);
    }
    bool numeric = false;
    // toInt fails on a missing parameter as well as on text or an overflowing number, so numeric
    // is what tells these from a real "0", which is accepted. The range is checked before the
    // value becomes a lease in seconds.
    const int timeout = unkeyedAt(request, 2).toInt(&numeric);
    if (!numeric || timeout < 0 || timeout > kMaxLeaseSeconds) {
        return refuse(request, context, kReasonTimeout);
    }
    // The check is switched on only by a value equal to kTrue; other spellings count as off and
    // are not refused.
    const bool checkVersion =
        MessageValues::forKey(request, QString::fromLatin1(kCheckVersionKey)) == QLatin1String(kTrue);
    const RepositoryStore::RegisterResult result = store_->registerEntry(
        caller.storeId, description, caller.user, std::chrono::seconds(timeout), checkVersion);
    switch (result) {
    // Stored is the one result that goes on to the success reply; the other two return a refusal
    // of their own.
    case RepositoryStore::RegisterResult::Stored:
        break;
    case RepositoryStore::RegisterResult::VersionNotNewer:
        log()->debugMessage(QStringLiteral("Version %1 of %2 refused in %3")
                                .arg(description->version())
                                .arg(ClientText::forLog(description->uid()), ClientText::forLog(caller.storeId)),
                            kFunctionRegister);
        return refuse(request, context, kReasonVersion);
    case RepositoryStore::RegisterResult::Full:
        log()->warnMessage(QStringLiteral("Store %1 is full").arg(ClientText::forLog(caller.storeId)), kFunctionRegister);
        return refuse(request, context, kReasonFull);
    }
    log()->debugMessage(QStringLiteral("Registered %1 version %2 in %3 for %4 s")
                            .arg(ClientText::forLog(description->uid()))
                            .arg(description->version())
                            .arg(ClientText::forLog(caller.storeId))
                            .arg(timeout),
                        kFunctionRegister);
    // The uid returned is the one read from the description's XML.
    return MessageReplies::response(request, context.form(), {description->uid()});
}

std::shared_ptr<NetworkMessage> RepositoryService::discover(const NetworkMessage& request,
                                                            ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    // Every parameter after the session id other than the store id is one template.
    const int count = MessageValues::count(request);
    const qsizetype storeIndex = request.getIndex(QString::fromLatin1(kStoreIdKey));
    // identify has made sure that the session id and the store id are there, and those are the two
    // taken off: 5 parameters mean 3 templates. The test comes before the loop so that an
    // oversized request is refused without parsing a single template.
    if (count - 2 > kMaxTemplates) {
        return refuse(request, context, kReasonTemplates);
    }
    ResourceDescriptionList templates;
    // Starts past the session id. The store id may stand at any later position, so it is skipped
    // by index.
    for (int i = 1; i < count; ++i) {
        if (i == storeIndex) {
            continue;
        }
        // A check-version parameter has no place here: unkeyedAt gives null for it, which reads as
        // a bad description.
        std::shared_ptr<ResourceDescription> parsed = readDescription(unkeyedAt(request, i));
        // One unreadable template refuses the whole request; leaving it out would return a result
        // that looks complete.
        if (!parsed) {
            return refuse(request, context, kReasonDescription);
        }
        templates.append(std::move(parsed));
    }
    const ResourceDescriptionList found = store_->discover(caller.storeId, templates);
    QStringList texts;
    texts.reserve(found.size());
    // Each match goes out as an XML parameter of its own, in the store's order. No match gives a
    // response without parameters, not an exception.
    for (const auto& description : found) {
        texts.append(DiscoveryUtils::resourceToXmlString(*description));
    }
    log()->debugMessage(QStringLiteral("%1 of %2 templates found %3 in %4")
                            .arg(QString::fromLatin1(kDiscover))
                            .arg(templates.size())
                            .arg(texts.size())
                            .arg(ClientText::forLog(caller.storeId)),
                        kFunctionDiscover);
    return MessageReplies::response(request, context.form(), texts);
}

std::shared_ptr<NetworkMessage> RepositoryService::unregisterSingle(const NetworkMessage& request,
                                                                    ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    const QString uid = unkeyedAt(request, 1);
    if (uid.isEmpty() || uid.size() > kMaxUidLength) {
        return refuse(request, context, kReasonUid);
    }
    const bool removed = store_->unregisterSingle(caller.storeId, uid);
    log()->debugMessage(QStringLiteral("Unregister %1 in %2: %3").arg(ClientText::forLog(uid), ClientText::forLog(caller.storeId)).arg(removed),
                        kFunctionUnregister);
    // A uid that was not there is still a normal response, so a client tells the two outcomes
    // apart by the value and not by the message type.
    return MessageReplies::response(request, context.form(),
                                    {QString::fromLatin1(removed ? kRemoved : kNothingRemoved)});
}

std::shared_ptr<NetworkMessage> RepositoryService::unregisterOwner(const NetworkMessage& request,
                                                                   ServletContext& context) {
    Caller caller;
    if (const char* reason = identify(request, context, &caller)) {
        return refuse(request, context, reason);
    }
    // Limited to one store: the same user's entries under other store ids are not part of this
    // call.
    const int removed = store_->unregisterOwner(caller.storeId, caller.user);
    log()->debugMessage(
        QStringLiteral("Unregistered %1 entries of %2 in %3").arg(removed).arg(ClientText::forLog(caller.user), ClientText::forLog(caller.storeId)),
        kFunctionUnregister);
    // The count goes out as decimal text, "0" when the user had no entries there.
    return MessageReplies::response(request, context.form(), {QString::number(removed)});
}

} // namespace tavmesh::server
