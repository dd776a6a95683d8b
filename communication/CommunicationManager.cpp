/*
 * Makes the process's senders and receivers, keeps a registry of receivers by address text and
 * resolves addresses through the naming service. One shared instance sits in class-wide state:
 * instance() builds it on demand while the facade runs, and terminateInstance() detaches it before
 * tearing down the services around it. Plain endpoints come straight from TavReceiver and
 * TavSender, streaming ones from a replaceable pair of makers that outlives a single manager. The
 * create methods leave the registry alone; addTavReceiver() and removeTavReceiver() change it.
 */
#include "communication/CommunicationManager.h"

#include "communication/CommStatus.h"
#include "communication/EndpointServices.h"
#include "communication/PluginRegistry.h"
#include "communication/ProxyConnection.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "communication/TavStReceiver.h"
#include "communication/TavStSender.h"
#include "core/FacadeService.h"
#include "core/Tavmesh.h"
#include "discovery/NamingManager.h"
#include "discovery/NetInfoManager.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "CommunicationManager";
constexpr auto kSolveFunction = "-[CommunicationManager(private) solveDestination:useCache:]";
// Added to the default proxy address only; a proxy address given by the caller is used as it
// stands.
const QString kStreamingSuffix = QStringLiteral("St");
constexpr int kResolveTimeout = 10;

// The streaming endpoints of the stream proxy transport.
CommunicationManager::StreamingEndpoints defaultStreamingEndpoints() {
    CommunicationManager::StreamingEndpoints endpoints;
    endpoints.createReceiver = [](const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                  const std::shared_ptr<CommunicationMode>& mode,
                                  const std::shared_ptr<CommunicationOptions>& options,
                                  const std::weak_ptr<ReceiverListener>& listener) -> std::shared_ptr<TavReceiver> {
        return TavStReceiver::create(address, proxyAddress, mode, options, listener);
    };
    endpoints.createSender = [](const std::shared_ptr<TAVURL>& source, const std::shared_ptr<CommunicationMode>& mode,
                                const std::shared_ptr<CommunicationOptions>& options, const QString& proxyAddress,
                                const std::weak_ptr<SenderListener>& listener) -> std::shared_ptr<TavSender> {
        // The last two arguments trade places: the maker takes the proxy address before the
        // listener, TavStSender::create() after it.
        return TavStSender::create(source, mode, options, listener, proxyAddress);
    };
    return endpoints;
}

// The makers have a mutex of their own, so fetching them never waits for a manager being built
// under the other lock. They are not reset by terminateInstance(): installed makers also serve the
// next manager.
struct ClassState {
    std::recursive_mutex lock;
    std::shared_ptr<CommunicationManager> instance;
    std::mutex streamingMutex;
    CommunicationManager::StreamingEndpoints streaming = defaultStreamingEndpoints();
};

ClassState& classState() {
    static ClassState s;
    return s;
}

bool hasText(const QString& text) {
    return !text.isEmpty();
}

} // namespace

// The proxy address is read once here and is const, so a later change in the facade does not reach
// this manager. The monitor stays null when an address source is installed in EndpointServices.
CommunicationManager::CommunicationManager()
    : LoggableObject(QLatin1String(kClassName)), connectionsMng_(std::make_unique<ActiveConnectionTable>()),
      netinfo_(EndpointServices::networkMonitor()), defaultProxyAddress_(Tavmesh::instance()->proxy()) {}

CommunicationManager::~CommunicationManager() = default;

// The check of the facade, the test for an instance and its creation share one hold of the lock,
// so two first callers get the same manager. During a stop even an existing manager is withheld.
std::shared_ptr<CommunicationManager> CommunicationManager::instance() {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    // Nothing is made anew behind a stop that is tearing the services down.
    if (!Tavmesh::isStarted() || Tavmesh::isStopping()) {
        return nullptr;
    }
    if (!s.instance) {
        s.instance = std::make_shared<CommunicationManager>();
    }
    return s.instance;
}

std::shared_ptr<CommunicationManager> CommunicationManager::fromFacade() {
    return facadeService<CommunicationManager>(&Tavmesh::communicationManager);
}

// Detaches the manager first, then ends the services in a fixed order. A later instance() call
// builds a new manager with an empty registry, provided the facade is started and not stopping.
void CommunicationManager::terminateInstance() {
    std::shared_ptr<CommunicationManager> ending;
    {
        ClassState& s = classState();
        std::lock_guard lock(s.lock);
        // The move leaves the shared pointer null under the lock, so of two concurrent calls only
        // one gets the manager and runs the teardown; the other returns below.
        ending = std::move(s.instance);
    }
    if (!ending) {
        return;
    }
    // Not under the class lock: a transport's teardown may report to a receiver, whose lock is held
    // by starts and stops that ask for the manager.
    NamingManager::terminateInstance();
    NetInfoManager::terminateInstance();
    // A kept reply sender and its receiver hold each other through their transport: stopped here,
    // neither outlives the end.
    QList<std::shared_ptr<TavReceiver>> receivers;
    {
        std::lock_guard lock(ending->receiversMutex_);
        // Works on a copy, so the mutex is free while the reply senders stop. A receiver's start
        // and stop take the receiver's lock first and this mutex second; holding the mutex through
        // the loop would reverse that order and could deadlock.
        receivers = ending->receivers_.values();
    }
    for (const auto& receiver : receivers) {
        receiver->stopReplySenders();
    }
    ending->connectionsMng_->terminate();
    PluginRegistry::terminateAll();
    // The local pointer still holds the manager here, so its registry and connection table last
    // until the wait is over. It is released on return, and destroyed then unless someone else
    // holds it.
    ProxyConnection::waitForDeliveries();
}

CommunicationManager::StreamingEndpoints CommunicationManager::installStreamingEndpoints(StreamingEndpoints endpoints) {
    ClassState& s = classState();
    std::lock_guard lock(s.streamingMutex);
    // The swap leaves the replaced makers in the by-value parameter, which is what the caller gets
    // back and can install again later.
    std::swap(s.streaming, endpoints);
    return endpoints;
}

CommunicationManager::StreamingEndpoints CommunicationManager::streamingEndpoints() {
    ClassState& s = classState();
    std::lock_guard lock(s.streamingMutex);
    // Hands out a copy, so makers run without the mutex held and one may itself install others.
    return s.streaming;
}

std::shared_ptr<TavReceiver> CommunicationManager::createReceiverWithTAVURL(
    const std::shared_ptr<TAVURL>& address, const QString& proxyAddress, const std::shared_ptr<CommunicationMode>& mode,
    const std::shared_ptr<CommunicationOptions>& options, const std::weak_ptr<ReceiverListener>& listener) {
    return TavReceiver::create(address, proxyAddress, mode, options, listener);
}

std::shared_ptr<TavReceiver> CommunicationManager::createReceiverWithTAVURL(
    const std::shared_ptr<TAVURL>& address, const std::shared_ptr<CommunicationMode>& mode,
    const std::shared_ptr<CommunicationOptions>& options, const std::weak_ptr<ReceiverListener>& listener) {
    // Without a default proxy address there is nothing to connect through, so the answer is null
    // and no receiver is made.
    if (!hasText(defaultProxyAddress_)) {
        return nullptr;
    }
    return TavReceiver::create(address, defaultProxyAddress_, mode, options, listener);
}

std::shared_ptr<TavSender> CommunicationManager::createSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                                  const std::shared_ptr<TAVURL>& destination,
                                                                  const std::shared_ptr<CommunicationMode>& mode,
                                                                  const std::shared_ptr<CommunicationOptions>& options,
                                                                  const std::weak_ptr<SenderListener>& listener) {
    return TavSender::create(source, destination, mode, options, listener);
}

std::shared_ptr<TavSender> CommunicationManager::createSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                                  const QList<std::shared_ptr<TAVURL>>& destinations,
                                                                  const std::shared_ptr<CommunicationMode>& mode,
                                                                  const std::shared_ptr<CommunicationOptions>& options,
                                                                  const std::weak_ptr<SenderListener>& listener) {
    return TavSender::create(source, destinations, mode, options, listener);
}

std::shared_ptr<TavReceiver> CommunicationManager::createStReceiverWithTAVURL(
    const std::shared_ptr<TAVURL>& address, const std::shared_ptr<CommunicationMode>& mode,
    const std::shared_ptr<CommunicationOptions>& options, const std::weak_ptr<ReceiverListener>& listener) {
    if (!hasText(defaultProxyAddress_)) {
        return nullptr;
    }
    const auto makers = streamingEndpoints();
    // A default address "mesh" becomes "meshSt" for streaming. The maker is tested first because
    // calling an empty std::function throws.
    return makers.createReceiver
               ? makers.createReceiver(address, defaultProxyAddress_ + kStreamingSuffix, mode, options, listener)
               : nullptr;
}

std::shared_ptr<TavReceiver> CommunicationManager::createStReceiverWithTAVURL(
    const std::shared_ptr<TAVURL>& address, const QString& proxyAddress, const std::shared_ptr<CommunicationMode>& mode,
    const std::shared_ptr<CommunicationOptions>& options, const std::weak_ptr<ReceiverListener>& listener) {
    if (!hasText(defaultProxyAddress_)) {
        return nullptr;
    }
    const auto makers = streamingEndpoints();
    return makers.createReceiver ? makers.createReceiver(address, proxyAddress, mode, options, listener) : nullptr;
}

std::shared_ptr<TavSender> CommunicationManager::createStSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                                    const std::shared_ptr<CommunicationMode>& mode,
                                                                    const std::shared_ptr<CommunicationOptions>& options,
                                                                    const QString& proxyAddress,
                                                                    const std::weak_ptr<SenderListener>& listener) {
    const auto makers = streamingEndpoints();
    return makers.createSender ? makers.createSender(source, mode, options, proxyAddress, listener) : nullptr;
}

std::shared_ptr<TavReceiver> CommunicationManager::getTavReceiverFromSourceID(const std::shared_ptr<TAVURL>& address) {
    if (!address) {
        return nullptr;
    }
    std::lock_guard lock(receiversMutex_);
    // For an unknown address value() gives a null pointer and inserts nothing. A found receiver is
    // shared with the caller, so it stays alive even if its entry is removed meanwhile.
    return receivers_.value(address->description());
}

int CommunicationManager::addTavReceiver(const std::shared_ptr<TavReceiver>& receiver) {
    if (!receiver) {
        return CommStatus::kBadArgument;
    }
    // The receiver's lock is not taken: the registry's lock is a leaf.
    std::lock_guard lock(receiversMutex_);
    // The key is the address text, so two distinct TAVURL objects with the same description count
    // as one address. The receiver must have a non-null ID.
    const QString key = receiver->receiverID()->description();
    // Needed because insert() would silently replace the receiver already registered under this
    // key.
    if (receivers_.contains(key)) {
        return CommStatus::kAlreadyThere;
    }
    receivers_.insert(key, receiver);
    return CommStatus::kSuccess;
}

// Example: A holds an address and B was refused with kAlreadyThere. Removing B finds A under the
// key, leaves it there and still reports success. The key is worked out afresh, so the address
// must read as it did when added, or the old entry stays and keeps its receiver alive.
int CommunicationManager::removeTavReceiver(const std::shared_ptr<TavReceiver>& receiver) {
    if (!receiver) {
        return CommStatus::kBadArgument;
    }
    // The receiver's lock is not taken: the registry's lock is a leaf.
    std::lock_guard lock(receiversMutex_);
    const QString key = receiver->receiverID()->description();
    // Another receiver may hold the address by now: only this one's own entry goes.
    if (receivers_.value(key) == receiver) {
        receivers_.remove(key);
    }
    return CommStatus::kSuccess;
}

std::shared_ptr<ResolvInfo> CommunicationManager::solveDestination(const std::shared_ptr<TAVURL>& address,
                                                                   bool useCache) {
    const QString text = address ? address->description() : QString();
    log()->debugMessage(QStringLiteral("Going to resolve address %1").arg(text), kSolveFunction);
    std::shared_ptr<NamingInterface> naming;
    {
        std::lock_guard lock(namingMutex_);
        // The service is fetched on first use and then kept, so a naming source installed later
        // does not affect this manager. A null result is not kept in effect: the next call asks
        // again.
        if (!naming_) {
            naming_ = EndpointServices::naming();
        }
        naming = naming_;
    }
    if (!naming) {
        log()->debugMessage(QStringLiteral("RESOLVE: (none)"), kSolveFunction);
        return nullptr;
    }
    // Runs on the local copy with the mutex released, so a slow resolve does not hold up other
    // callers. A null address is passed on as it is.
    const auto answer = naming->solveDestination(address, kResolveTimeout, useCache);
    QStringList described;
    for (const auto& info : answer) {
        // Null records are logged too: a record described as "a" followed by a null one gives
        // "RESOLVE: (a, (none))".
        described.append(info ? info->description() : QStringLiteral("(none)"));
    }
    log()->debugMessage(QStringLiteral("RESOLVE: (%1)").arg(described.join(QStringLiteral(", "))), kSolveFunction);
    if (answer.isEmpty()) {
        log()->debugMessage(QStringLiteral("  = could not resolve tavurl %1").arg(text), kSolveFunction);
        return nullptr;
    }
    // Later records are only logged. The first is returned even if it is null, so a null result
    // does not always mean an empty answer.
    return answer.first();
}

} // namespace tavmesh
