// Resolution of NamingManager: destinations to "address" resources, and the naming cache.
#include "discovery/NamingManager.h"

#include "core/Extensions.h"
#include "discovery/DescriptionMatcher.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryStore.h"

namespace tavmesh {

namespace {

constexpr auto kSolveFunction = "-[NamingManager solveDestinations:timeout:useCache:]";
const QString kResolve = QStringLiteral("resolve tavurl %1");
const QString kAddedToCache = QStringLiteral("added resource %1 to the cache");
const QString kAny = QStringLiteral("*");

constexpr int kScopeStore = 4;

// Only a leading "*" makes a pattern: "*bc" is one, "b*c" is not. One such field among the five is
// enough.
bool isPattern(const TAVURL& destination) {
    for (const QString* field : {&destination.appid(), &destination.service(), &destination.termid(),
                                 &destination.userid(), &destination.path()}) {
        if (field->startsWith(kAny)) {
            return true;
        }
    }
    return false;
}

// A pattern that matches exactly the text: the empty text anchored (the empty pattern would match
// every value), any other escaped inside a group, so that no leading character ("*", ">", "=", "<",
// "$", "@") gives it another meaning.
// The plain escaped text where it means exactly the text, so that a store compares it without an
// expression.
QString literal(const QString& text) {
    if (text.isEmpty()) {
        return QStringLiteral("^$");
    }
    const QString escaped = Extensions::escapeRegExpChar(text);
    // Asks the matcher itself how it would read the escaped text, so the shortcut is taken only
    // when both agree.
    if (DescriptionMatcher::exactValueOf(escaped) == text) {
        return escaped;
    }
    return QStringLiteral("(?:%1)").arg(escaped);
}

// A template that answers only the same resource with the same parameters.
std::shared_ptr<ResourceDescription> exactTemplate(const ResourceDescription& resource) {
    auto request = ResourceDescription::create();
    request->setResType(literal(resource.resType()));
    request->setUid(literal(resource.uid()));
    ResourceParamList params;
    for (const auto& param : resource.params()) {
        if (!param) {
            continue;
        }
        param->withFields([&](const QString& name, const QString& value) {
            // A parameter without a name or a value puts no condition into the template, so
            // resources that differ only there count as the same.
            if (!name.isNull() && !value.isNull()) {
                params.append(ResourceParam::create(name, literal(value)));
            }
        });
    }
    request->setParams(params);
    return request;
}

} // namespace

ResolvInfoList NamingManager::solveDestination(const std::shared_ptr<TAVURL>& destination, int timeout,
                                               bool useCache) {
    if (!destination) {
        return {};
    }
    return solveDestinations({destination}, timeout, useCache);
}

// Turns the destinations into templates, discovers matching resources and makes a record of each
// find in the order received. Null destinations are passed over.
ResolvInfoList NamingManager::solveDestinations(const QList<std::shared_ptr<TAVURL>>& destinations, int timeout,
                                                bool useCache) {
    ResolvInfoList answer;
    if (destinations.isEmpty()) {
        return answer;
    }
    for (const auto& destination : destinations) {
        if (destination) {
            log()->traceMessage(kResolve.arg(destination->description()), kSolveFunction);
        }
    }
    int scope = namingScope();
    // For scopes 1 to 7, being below 4 means that the store bit is missing: 2 becomes 6, while 5
    // already has it. Without useCache the bit is not taken away, so a scope of 6 still includes
    // the store.
    if (useCache && scope < kScopeStore) {
        scope |= kScopeStore;
    }
    for (const auto& resource : discoverTAVURLsFromFilters(destinations, timeout, scope)) {
        auto info = infoWithTavurl(getTavurlFromDescription(*resource), getIPAddressesFromDescription(*resource),
                                   getPortFromDescription(*resource), getProxyAddressFromDescription(*resource));
        if (info) {
            answer.append(std::move(info));
        }
        // Done for each find whatever useCache says, so that a later resolution can be answered
        // from the store.
        cache(resource);
    }
    return answer;
}

ResourceDescriptionList NamingManager::discoverTAVURLsFromFilters(const QList<std::shared_ptr<TAVURL>>& destinations,
                                                                  int timeout, int scope) {
    if (!discMgr_) {
        return {};
    }
    ResourceDescriptionList templates;
    // One pattern among the destinations decides how the whole set is asked for below.
    bool anyPattern = false;
    for (const auto& destination : destinations) {
        if (!destination) {
            continue;
        }
        auto request = ResourceDescription::create();
        request->setResType(QString::fromLatin1(kResourceType));
        if (isPattern(*destination)) {
            anyPattern = true;
            const std::pair<const char*, const QString*> fields[] = {
                {"service", &destination->service()}, {"user", &destination->userid()},
                {"app", &destination->appid()},       {"terminal", &destination->termid()},
                {"path", &destination->path()}};
            for (const auto& [name, value] : fields) {
                // An empty field or a plain "*" sets no condition. With "*" as user, "chat" as app
                // and the rest empty, the template asks only for app "chat"; with nothing but "*"
                // and empty fields it asks for the resource type alone.
                if (!value->isEmpty() && *value != kAny) {
                    request->params().append(ResourceParam::create(QString::fromLatin1(name), *value));
                }
            }
        } else {
            // Matched literally: "+" and "." in an address stand for themselves.
            request->setUid(Extensions::escapeRegExpChar(destination->description()));
        }
        templates.append(std::move(request));
    }
    const QString store = QString::fromLatin1(kNamingStore);
    // A pattern may fit several resources, so all are asked for. Literal destinations each name
    // one uid, so the number of templates is passed as the count: three destinations, three
    // results.
    const auto found = anyPattern
                           ? discMgr_->discoverInStoreAllResources(store, templates, timeout, scope)
                           : discMgr_->discoverInStoreResource(store, templates, int(templates.size()), timeout, scope);
    return found.value_or(ResourceDescriptionList());
}

ResourceDescriptionList NamingManager::discoverTAVURLs(const std::shared_ptr<TAVURL>& destination, int timeout,
                                                       int scope) {
    if (!destination) {
        return {};
    }
    return discoverTAVURLsFromFilters({destination}, timeout, scope);
}

// Stores a find unless the store already holds the same one. It is called only with resources that
// came from discMgr_, so that pointer is not tested here.
void NamingManager::cache(const std::shared_ptr<ResourceDescription>& resource) {
    const QString store = QString::fromLatin1(kNamingStore);
    // A resolution the cache answered hands out the cached object itself: nothing to compare.
    if (const auto cached = DiscoveryStore::instanceOf(store); cached && cached->holds(resource)) {
        return;
    }
    // The template includes the parameters, not just the uid. If port 5000 is held and the find
    // says 5001, nothing matches and the find is registered.
    const auto held = discMgr_->discoverInStoreAllResources(store, exactTemplate(*resource), kCacheLookupTimeout,
                                                            kScopeStore);
    if (held && !held->isEmpty()) {
        return;
    }
    log()->debugMessage(kAddedToCache.arg(resource->uid()), kSolveFunction);
    // Store scope only, so that resolving somebody else's address does not register it in the
    // repository.
    discMgr_->registerInStore(store, resource, kCacheTimeout, kScopeStore, false);
}

} // namespace tavmesh
