/*
 * Turns registration, discovery and removal calls into servlet requests to a remote repository and
 * reads the replies back into plain values. Each operation first obtains the servlet URL and a
 * session id, then gives exchange() a lambda that builds the request, since the request may have
 * to be built again around a renewed id. A missing session, a failed exchange and an exception
 * reply all end in the same answer for that operation: a null text, nullopt or false. An address
 * therefore has to be set before any of them can reach the repository.
 */
#include "discovery/NetDiscoveryRemote.h"

#include "core/NetworkMessageXml.h"
#include "core/SessionRefusal.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"

#include <optional>
#include <type_traits>

namespace tavmesh {

namespace {

constexpr const char* kDiscoveryLine = "Discovery: %1";

// Lets parameter() read a payload whether it comes as a plain text or as an optional one; an
// optional without a value becomes a null QString.
template <typename T> QString textOf(const T& value) {
    if constexpr (std::is_same_v<T, std::optional<QString>>) {
        return value ? *value : QString();
    } else {
        return value;
    }
}

// An index outside the message, negative ones included, gives a null text instead of reaching the
// payload list.
QString parameter(const NetworkMessage& message, int index) {
    if (index < 0 || index >= int(message.getParameterCount())) {
        return {};
    }
    return textOf(message.getPayloadWithIndex(index));
}

// The session id goes in here, at index 0, so whatever a caller adds starts at index 1. The debug
// output in discoverInStore() relies on this position.
std::shared_ptr<NetworkMessageXml> requestFor(const char* operation, const QString& sessionId) {
    auto request = std::make_shared<NetworkMessageXml>();
    request->setMsgID(QString(""));
    request->setSenderId(QString(""));
    request->setMsgOperation(QString::fromLatin1(operation));
    request->setMsgType(QString::fromLatin1(kMsgTypeRequest));
    request->addPayload(sessionId);
    return request;
}

bool isException(const NetworkMessage& reply) {
    return reply.msgType() == QLatin1String(kMsgTypeException);
}

} // namespace

NetDiscoveryRemote::NetDiscoveryRemote()
    : ServletConnection(QString(), QStringLiteral("NetDiscoveryRemote")) {}

QString NetDiscoveryRemote::sessionIdFor(const QString& url) {
    const std::shared_ptr<AuthenticationManagerBase> manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->getSessionIDForService(url) : QString();
}

// Both tests are for null, not for empty. The URL is written even when the answer is false, so
// callers use the two outputs only after true.
bool NetDiscoveryRemote::servletSession(QString* url, QString* sessionId) const {
    *url = servletURL();
    if (url->isNull()) {
        return false;
    }
    *sessionId = sessionIdFor(*url);
    return !sessionId->isNull();
}

// The session id is taken by value because a renewal writes through the pointer; the new id stays
// in this call, and the next operation asks the authentication manager again.
std::shared_ptr<NetworkMessageXml> NetDiscoveryRemote::exchange(const QString& url, QString sessionId,
                                                                const MakeRequest& make) {
    return SessionRefusal::sendRenewing(url, &sessionId, [&](const QString& id) -> std::shared_ptr<NetworkMessageXml> {
        // Each attempt gets its own reply object, so nothing read from a refused attempt can mix
        // with the answer to the next one.
        auto reply = std::make_shared<NetworkMessageXml>();
        return sendRequest(make(id), url, reply) ? reply : nullptr;
    });
}

void NetDiscoveryRemote::setRemoteRepositoryURL(const QString& url) {
    setServletURL(url);
    sessionIdFor(url);
}

QString NetDiscoveryRemote::registerInStore(const QString& storeId,
                                            const std::shared_ptr<ResourceDescription>& resource,
                                            int timeoutInSeconds, bool checkVersion) {
    QString url;
    QString sessionId;
    if (!resource || !servletSession(&url, &sessionId)) {
        return {};
    }
    // Converted once, outside the lambda, so a request sent again carries the same description
    // under the new session id.
    const QString text = DiscoveryUtils::resourceToXmlString(*resource);
    const auto reply = exchange(url, sessionId, [&](const QString& id) {
        auto request = requestFor(kRegister, id);
        // The description and the timeout have no key and are told apart by position: index 1 and
        // index 2, after the session id. A timeout of 60 travels as the text "60".
        request->addPayload(text);
        request->addPayload(QString::number(timeoutInSeconds));
        request->addPayload(checkVersion ? QStringLiteral("true") : QStringLiteral("false"),
                            QString::fromLatin1(kCheckVersionKey));
        request->addPayload(storeId, QString::fromLatin1(kStoreIdKey));
        return request;
    });
    if (!reply || isException(*reply) || reply->getParameterCount() < 1) {
        return {};
    }
    const QString first = parameter(*reply, 0);
    // A reply parameter is present even when empty: never answer the null "absent" text for it.
    return first.isNull() ? QString("") : first;
}

// Nullopt means that no usable reply came, while an empty list means that the repository answered
// without any readable description. Callers can tell the two apart.
std::optional<ResourceDescriptionList>
NetDiscoveryRemote::discoverInStore(const QString& storeId, const ResourceDescriptionList& templates) {
    QString url;
    QString sessionId;
    if (!servletSession(&url, &sessionId)) {
        return std::nullopt;
    }
    static constexpr const char* kFunction =
        "-[NetDiscoveryRemote discoverInStore:allResourcesForMultipleRequests:]";
    const auto reply = exchange(url, sessionId, [&](const QString& id) {
        auto request = requestFor(kDiscover, id);
        request->addPayload(storeId, QString::fromLatin1(kStoreIdKey));
        for (const auto& resource : templates) {
            // Null templates are skipped, so the number of templates sent can be smaller than the
            // list.
            if (resource) {
                request->addPayload(DiscoveryUtils::resourceToXmlString(*resource));
            }
        }
        if (log()->isEnabled(TavLogger::kLevelDebug)) {
            // The printed form of the same request with the session id's value left out.
            auto printed = requestFor(kDiscover, QString(""));
            printed->setMsgID(request->msgID());
            // Starts at 1 to leave out the session id. parameter() gives values without keys, so
            // the store key is put back by position: with two templates, index 1 is the store id
            // and 2 and 3 are the templates.
            for (int i = 1; i < int(request->getParameterCount()); ++i) {
                printed->addPayload(parameter(*request, i), i == 1 ? QString::fromLatin1(kStoreIdKey) : QString());
            }
            log()->debugMessage(QString::fromLatin1(kDiscoveryLine).arg(printed->description()), kFunction);
        }
        return request;
    });
    if (!reply || isException(*reply)) {
        return std::nullopt;
    }
    ResourceDescriptionList found;
    ResourceDescriptionXMLParser parser;
    for (int i = 0; i < int(reply->getParameterCount()); ++i) {
        // A parameter that yields no description is dropped without failing the rest: three
        // parameters with one unreadable give two results.
        if (auto description = parser.loadResourceDescriptionFromXML(parameter(*reply, i).toUtf8())) {
            found.append(std::move(description));
        }
    }
    return found;
}

std::optional<ResourceDescriptionList>
NetDiscoveryRemote::discoverInStore(const QString& storeId,
                                    const std::shared_ptr<ResourceDescription>& resource) {
    // Answered without contacting the repository, and as an empty list even when there is no
    // session.
    if (!resource) {
        return ResourceDescriptionList();
    }
    return discoverInStore(storeId, ResourceDescriptionList{resource});
}

bool NetDiscoveryRemote::unregisterInStore(const QString& storeId, const QString& uid) {
    QString url;
    QString sessionId;
    if (!servletSession(&url, &sessionId)) {
        return false;
    }
    const auto reply = exchange(url, sessionId, [&](const QString& id) {
        auto request = requestFor(kUnregisterSingle, id);
        request->addPayload(uid);
        request->addPayload(storeId, QString::fromLatin1(kStoreIdKey));
        return request;
    });
    if (!reply || isException(*reply) || reply->getParameterCount() < 1) {
        return false;
    }
    // The comparison is case-sensitive and looks at the start only: "invalid uid" gives false,
    // while any other first parameter, an empty one included, counts as removed.
    return !parameter(*reply, 0).startsWith(QLatin1String(kInvalidPrefix));
}

bool NetDiscoveryRemote::unregisterAllResourcesInStore(const QString& storeId) {
    QString url;
    QString sessionId;
    if (!servletSession(&url, &sessionId)) {
        return false;
    }
    const auto reply = exchange(url, sessionId, [&](const QString& id) {
        auto request = requestFor(kUnregisterOwner, id);
        request->addPayload(storeId, QString::fromLatin1(kStoreIdKey));
        return request;
    });
    // Unlike the single removal, this needs no reply parameter: any reply that is not an exception
    // counts as success.
    return reply && !isException(*reply);
}

} // namespace tavmesh
