/*
 * Registers endpoint addresses as resources through the discovery manager and registers the looped
 * ones again, pass after pass, on a thread of its own. A looped registration is checked, turned
 * into a resource whose uid is the address text, stored, and only then put on the renewal list. A
 * pass works from a snapshot of that list and consults the list again before and after each call,
 * because callers may register or unregister while no lock is held. The parameter names that build
 * a resource also serve to read it back into a record.
 */
#include "discovery/NamingManager.h"

#include "core/FacadeService.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryManager.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

#include <QDateTime>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("NamingManager");
const QString kThreadName = QStringLiteral("naming renewal");

// Keys of the resource parameters, written by createNamingResourceWithTAVURL() and read back by
// the getters below. The resolution code spells "service", "user", "app", "terminal" and "path"
// out again for pattern destinations, so a changed key here would leave those patterns without a
// match.
const QString kParamIpAddress = QStringLiteral("ipaddr");
const QString kParamPort = QStringLiteral("port");
const QString kParamProxy = QStringLiteral("proxyaddr");
const QString kParamTavurl = QStringLiteral("tavurl");
const QString kParamService = QStringLiteral("service");
const QString kParamUser = QStringLiteral("user");
const QString kParamApp = QStringLiteral("app");
const QString kParamPath = QStringLiteral("path");
const QString kParamTerminal = QStringLiteral("terminal");

constexpr auto kLoopFunction = "-[NamingManager registerMappingLoopWithTAVURL:addresses:port:proxyAddress:]";
constexpr auto kSingleFunction =
    "-[NamingManager registerDestinationSingleWithTAVRUL:addresses:port:proxyAddress:timeout:]";
constexpr auto kPassFunction = "-[NamingManager(private) mappingLoop:]";
constexpr auto kInfoFunction = "-[NamingManager(private) infoWithTavurl:addresses:port:proxyAddress:]";

const QString kInvalidAddr = QStringLiteral("ERROR, invalid addr parameters");
const QString kInvalidProxy = QStringLiteral("ERROR, invalid proxy parameters");
const QString kRegisterLoop = QStringLiteral("register mapping loop for user %1 term %2 app %3 proxy %4 port %5");
const QString kRegisterSingle = QStringLiteral("register mapping single for %1 proxy %2 port %3");
const QString kAddress = QStringLiteral("   - addr %1");
const QString kPreviousRemoved = QStringLiteral(" - previous registration removed");
const QString kLoopRegister = QStringLiteral(" - loop register for uid %1");
const QString kRegisterFailed = QStringLiteral(" - register failed");
const QString kResRegistered = QStringLiteral(" - res registered %1");
const QString kRegisterLoopOk = QStringLiteral(" - register loop ok");
const QString kFailedToRegister = QStringLiteral(" - failed to register naming resource %1");
const QString kSingleOk = QStringLiteral(" - register single ok %1");
const QString kSingleFailed = QStringLiteral(" - register single failed");
const QString kRunningLoop = QStringLiteral("Running the loop");
const QString kLoopRegistered = QStringLiteral(" - loop resource registered %1");
const QString kLoopFailed = QStringLiteral(" - loop register destination failed %1");
const QString kLoopEnded = QStringLiteral("resolver registration loop ended");
const QString kNoTavurl = QStringLiteral("invalid parameters for creating ResolvInfo (tavurlStr)");
const QString kNoAddrs = QStringLiteral("invalid parameters for creating ResolvInfo (addrs)");
const QString kNoProxy = QStringLiteral("invalid parameters for creating ResolvInfo (proxyAddr)");

// Scopes are bits joined with "|". The resolution code has its own kScopeStore, which must keep
// the same value.
constexpr int kScopeStore = 4;
constexpr int kScopeRemote = 2;

struct ClassState {
    std::recursive_mutex lock;
    std::shared_ptr<NamingManager> instance;
};

ClassState& classState() {
    static ClassState s;
    return s;
}

QString namingStore() {
    return QString::fromLatin1(NamingManager::kNamingStore);
}

// The value of the first parameter of that name that has one; null when none has.
QString firstValue(const ResourceDescription& description, const QString& name) {
    for (const auto& param : description.params()) {
        // An empty value counts as present, so an empty proxy address is read back as empty and
        // not as missing.
        if (param && param->name() == name && !param->value().isNull()) {
            return param->value();
        }
    }
    return {};
}

} // namespace

// The facade's state is tested before the existing instance is looked at, so callers get null
// during a stop even while a service still exists. The class lock is held through the making,
// which keeps two first callers from making two services.
std::shared_ptr<NamingManager> NamingManager::instance() {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    // Nothing is made anew while the facade stops, so no renewal thread outlives the stop.
    if (!Tavmesh::isStarted() || Tavmesh::isStopping()) {
        return nullptr;
    }
    if (!s.instance) {
        const auto facade = Tavmesh::instance();
        const auto discMgr = DiscoveryManager::fromFacade();
        // The store is added before create() starts the renewal thread. Without a discovery
        // manager the service is still made, but its registrations fail.
        if (discMgr) {
            DiscoveryManager::addStoreWithID(namingStore(), kStoreCleanerDelay);
        }
        s.instance = create(discMgr, facade->namingScope());
    }
    return s.instance;
}

void NamingManager::terminateInstance() {
    std::shared_ptr<NamingManager> ending;
    {
        ClassState& s = classState();
        std::lock_guard lock(s.lock);
        // Moving the pointer out under the lock gives the service to one caller only and lets a
        // later instance() make a new one.
        ending = std::move(s.instance);
    }
    // Outside the class lock: the join waits for a pass under way.
    if (ending) {
        ending->terminate();
    }
}

std::shared_ptr<NamingManager> NamingManager::fromFacade() {
    return facadeService<NamingManager>(&Tavmesh::namingManager);
}

std::shared_ptr<NamingManager> NamingManager::create(std::shared_ptr<DiscoveryManager> discMgr, int namingScope) {
    return create(std::move(discMgr), namingScope, Timing{}, Clock{});
}

std::shared_ptr<NamingManager> NamingManager::create(std::shared_ptr<DiscoveryManager> discMgr, int namingScope,
                                                     Timing timing, Clock clock) {
    std::shared_ptr<NamingManager> manager(
        new NamingManager(std::move(discMgr), namingScope, timing, std::move(clock)));
    manager->startMappingLoop();
    return manager;
}

NamingManager::NamingManager(std::shared_ptr<DiscoveryManager> discMgr, int namingScope, Timing timing, Clock clock)
    : LoggableObject(kClassName), discMgr_(std::move(discMgr)), timing_(timing), clock_(std::move(clock)),
      defaultNamingScope_(namingScope) {}

// The renewal thread holds a bare pointer to this object and does not keep it alive, so it must
// have ended before the members go. After terminateInstance() this is a second call of
// terminate().
NamingManager::~NamingManager() {
    terminate();
}

// The flag is set before the cancel, so a pass under way skips its remaining records and does not
// set the timer again. The join still waits for a registration call that has already begun.
void NamingManager::terminate() {
    finished_ = true;
    if (thread_) {
        thread_->cancel();
        thread_->join();
    }
}

void NamingManager::setNamingScope(int scope) {
    // Any other value leaves the scope as it was: after 6, a call with 0 or 8 keeps 6. The scope
    // given to the constructor does not go through this test.
    if (scope >= 1 && scope <= 7) {
        defaultNamingScope_ = scope;
    }
}

double NamingManager::now() const {
    return clock_ ? clock_() : double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void NamingManager::startMappingLoop() {
    // Taken on the caller's thread, so the delay counts from this call and not from when the new
    // thread gets to run.
    const auto firstPass = platform::Timer::Clock::now() + timing_.firstPass;
    thread_ = std::make_unique<platform::Thread>(kThreadName, [this, firstPass] {
        // The timer is made, used and dropped on the naming thread alone, which is why
        // mappingTimer_ has no lock. Its first date is then replaced by the shorter first delay.
        mappingTimer_ = platform::Timer::create(timing_.period, true, [this] { mappingLoop(); });
        if (mappingTimer_) {
            mappingTimer_->setFireDate(firstPass);
        }
        platform::Thread::current()->runUntilCancelled();
        if (mappingTimer_) {
            mappingTimer_->invalidate();
            mappingTimer_.reset();
        }
    });
    thread_->start();
}

void NamingManager::setRemoteRepository(const QString& repository) {
    if (discMgr_) {
        discMgr_->setRemoteRepositoryURL(repository);
    }
}

// Checks shared by both kinds of registration. An invalid address is refused without a log line,
// the other cases with one. Missing and empty differ: an empty address list, port 0 and an empty
// proxy address all pass, while no list, a negative port or a null proxy address do not.
std::optional<int> NamingManager::registrationScope(const std::shared_ptr<TAVURL>& tavurl,
                                                    const std::optional<QStringList>& addresses, int port,
                                                    const QString& proxyAddress, const char* function) {
    if (!tavurl || !tavurl->isValidTavurl()) {
        return std::nullopt;
    }
    if (!addresses || port < 0) {
        log()->errorMessage(kInvalidAddr, function);
        return std::nullopt;
    }
    if (proxyAddress.isNull()) {
        log()->errorMessage(kInvalidProxy, function);
        return std::nullopt;
    }
    // Without a proxy address the endpoint is registered in the store only (4); with one, in the
    // repository as well (4 | 2 = 6).
    return proxyAddress.isEmpty() ? kScopeStore : (kScopeStore | kScopeRemote);
}

// An earlier registration of the same address leaves the renewal list before the new one is tried,
// and the new one joins it only after it was stored. When the attempt fails, the address is
// therefore no longer renewed at all, not even with its former values.
bool NamingManager::registerMappingLoopWithTAVURL(const std::shared_ptr<TAVURL>& tavurl,
                                                  const std::optional<QStringList>& addresses, int port,
                                                  const QString& proxyAddress) {
    const auto scope = registrationScope(tavurl, addresses, port, proxyAddress, kLoopFunction);
    if (!scope) {
        return false;
    }
    log()->infoMessage(kRegisterLoop.arg(tavurl->userid(), tavurl->termid(), tavurl->appid(), proxyAddress).arg(port),
                       kLoopFunction);
    for (const QString& address : *addresses) {
        log()->infoMessage(kAddress.arg(address), kLoopFunction);
    }
    const QString text = tavurl->description();
    removeFromLoop(text, true);
    log()->debugMessage(kLoopRegister.arg(text), kLoopFunction);

    auto record = std::make_shared<ResolvInfo>();
    record->setVersion(now());
    record->setIpAdresses(*addresses);
    record->setPort(port);
    record->setProxyAddress(proxyAddress);
    record->setTavurlStr(text);
    // The lease has to be longer than the gap between two passes, or the registration would lapse
    // before its renewal.
    record->setTimeout(kLoopTimeout);
    record->setScope(*scope);

    const auto resource = createNamingResourceWithTAVURL(text, addresses, port, proxyAddress);
    if (!resource || !discMgr_) {
        log()->infoMessage(kRegisterFailed, kLoopFunction);
        return false;
    }
    const QString answer = discMgr_->registerInStore(namingStore(), resource, kLoopTimeout, *scope, true);
    // The resource's uid is the address text, so only that text as the answer means success; a
    // null answer fails here too.
    if (answer != text) {
        log()->errorMessage(kFailedToRegister.arg(answer), kLoopFunction);
        log()->infoMessage(kRegisterFailed, kLoopFunction);
        return false;
    }
    log()->traceMessage(kResRegistered.arg(answer), kLoopFunction);
    {
        std::lock_guard lock(loopMutex_);
        loopVector_.append(record);
    }
    log()->infoMessage(kRegisterLoopOk, kLoopFunction);
    return true;
}

// Leaves the renewal list alone: an address that is already being renewed goes on being renewed
// with the values of its own record, not with the ones given here.
bool NamingManager::registerDestinationSingleWithTAVRUL(const std::shared_ptr<TAVURL>& tavurl,
                                                        const std::optional<QStringList>& addresses, int port,
                                                        const QString& proxyAddress, int timeout) {
    const auto scope = registrationScope(tavurl, addresses, port, proxyAddress, kSingleFunction);
    if (!scope) {
        return false;
    }
    const QString text = tavurl->description();
    log()->infoMessage(kRegisterSingle.arg(text, proxyAddress).arg(port), kSingleFunction);
    for (const QString& address : *addresses) {
        log()->infoMessage(kAddress.arg(address), kSingleFunction);
    }
    const auto resource = createNamingResourceWithTAVURL(text, addresses, port, proxyAddress);
    const QString answer =
        resource && discMgr_ ? discMgr_->registerInStore(namingStore(), resource, timeout, *scope, true) : QString();
    if (resource && answer == text) {
        log()->traceMessage(kSingleOk.arg(answer), kSingleFunction);
        return true;
    }
    if (resource) {
        log()->traceMessage(kFailedToRegister.arg(answer), kSingleFunction);
    }
    log()->infoMessage(kSingleFailed, kSingleFunction);
    return false;
}

void NamingManager::removeFromLoop(const QString& tavurlText, bool logRemoval) {
    std::lock_guard lock(loopMutex_);
    loopVector_.removeIf([&](const std::shared_ptr<ResolvInfo>& record) {
        if (record->tavurlStr() != tavurlText) {
            return false;
        }
        if (logRemoval) {
            log()->infoMessage(kPreviousRemoved, kLoopFunction);
        }
        return true;
    });
}

// Compares pointers, not addresses. A record replaced by a newer registration of the same address
// is thus no longer in the loop, which is how a pass notices the replacement.
bool NamingManager::inLoop(const std::shared_ptr<ResolvInfo>& record) const {
    std::lock_guard lock(loopMutex_);
    return loopVector_.contains(record);
}

ResolvInfoList NamingManager::loopVector() const {
    std::lock_guard lock(loopMutex_);
    ResolvInfoList copies;
    for (const auto& record : loopVector_) {
        // Copies, so that a caller cannot change records the renewal thread is reading.
        copies.append(record->copy());
    }
    return copies;
}

// The record leaves the list first, so a pass that has not reached it skips it, and a pass just
// renewing it finds it gone and takes the resource away again. The result tells of the store only;
// the repository's answer is dropped.
bool NamingManager::unregisterDestination(const std::shared_ptr<TAVURL>& tavurl) {
    if (!tavurl || !tavurl->isValidTavurl()) {
        return false;
    }
    const QString text = tavurl->description();
    removeFromLoop(text, false);
    if (!discMgr_) {
        return false;
    }
    discMgr_->unregisterInStoreResourceWithUID(namingStore(), text, kScopeRemote);
    return discMgr_->unregisterInStoreResourceWithUID(namingStore(), text, kScopeStore);
}

// Runs on the renewal thread, which has already checked that there is a discovery manager. The
// list is searched under the lock, but the registration is made after its release.
void NamingManager::restoreAfterRenewal(const QString& tavurlText) {
    std::shared_ptr<ResolvInfo> current;
    {
        std::lock_guard lock(loopMutex_);
        for (const auto& record : std::as_const(loopVector_)) {
            if (record->tavurlStr() == tavurlText) {
                current = record;
            }
        }
    }
    if (current) {
        // Registered again meanwhile: the newer registration is put back in place of the one
        // this pass renewed.
        const auto resource = createNamingResourceWithTAVURL(tavurlText, current->ipAdresses(), current->port(),
                                                             current->proxyAddress());
        if (resource) {
            discMgr_->registerInStore(namingStore(), resource, current->timeout(), current->scope(), true);
        }
        return;
    }
    // Unregistered meanwhile: taken away again, as an unregistration does.
    discMgr_->unregisterInStoreResourceWithUID(namingStore(), tavurlText, kScopeRemote);
    discMgr_->unregisterInStoreResourceWithUID(namingStore(), tavurlText, kScopeStore);
}

// Renews each listed record once. The next date is set only at the end, so a slow pass pushes the
// following one back: with a period of 20 s, a pass from second 1 to second 6 is followed by one
// at second 26.
void NamingManager::mappingLoop() {
    if (mappingTimer_) {
        mappingTimer_->park();
    }
    log()->debugMessage(kRunningLoop, kPassFunction);
    ResolvInfoList snapshot;
    {
        std::lock_guard lock(loopMutex_);
        // Copies the pointers only, which keeps the records alive while the calls below run
        // without the lock.
        snapshot = loopVector_;
    }
    for (const auto& record : std::as_const(snapshot)) {
        // An address unregistered meanwhile is not brought back.
        if (finished_ || !inLoop(record)) {
            continue;
        }
        const QString text = record->tavurlStr();
        const auto resource =
            createNamingResourceWithTAVURL(text, record->ipAdresses(), record->port(), record->proxyAddress());
        if (!resource || !discMgr_) {
            continue;
        }
        const QString answer =
            discMgr_->registerInStore(namingStore(), resource, record->timeout(), record->scope(), true);
        // A failed renewal is only logged. The record stays on the list, and the next pass tries
        // it again.
        if (answer == text) {
            log()->traceMessage(kLoopRegistered.arg(answer), kPassFunction);
        } else {
            log()->traceMessage(kLoopFailed.arg(answer), kPassFunction);
        }
        // Looked up a second time because the record may have been unregistered or replaced during
        // the call, which would then have stored outdated values.
        if (!inLoop(record)) {
            restoreAfterRenewal(text);
        }
    }
    log()->warnMessage(kLoopEnded, kPassFunction);
    // Not set again once the service is ending, as the thread is about to drop the timer.
    if (mappingTimer_ && !finished_) {
        mappingTimer_->setFireDate(platform::Timer::Clock::now() + timing_.period);
    }
}

// Each address becomes an "ipaddr" parameter of its own, ahead of eight single ones: two addresses
// give ten parameters. An empty list is accepted and gives a resource without "ipaddr". The parts
// of the address are stored separately so that a pattern destination can be matched field by
// field.
std::shared_ptr<ResourceDescription>
NamingManager::createNamingResourceWithTAVURL(const QString& tavurl, const std::optional<QStringList>& addresses,
                                              int port, const QString& proxy) {
    if (!addresses) {
        return nullptr;
    }
    const auto address = TAVURL::create(tavurl);
    if (!address) {
        return nullptr;
    }
    auto resource = ResourceDescription::create();
    resource->setResType(QString::fromLatin1(kResourceType));
    resource->setUid(tavurl);
    ResourceParamList params;
    for (const QString& ip : *addresses) {
        params.append(ResourceParam::create(kParamIpAddress, ip));
    }
    params.append(ResourceParam::create(kParamPort, QString::number(port)));
    params.append(ResourceParam::create(kParamProxy, proxy));
    params.append(ResourceParam::create(kParamTavurl, tavurl));
    params.append(ResourceParam::create(kParamService, address->service()));
    params.append(ResourceParam::create(kParamUser, address->userid()));
    params.append(ResourceParam::create(kParamApp, address->appid()));
    params.append(ResourceParam::create(kParamPath, address->path()));
    params.append(ResourceParam::create(kParamTerminal, address->termid()));
    resource->setParams(params);
    return resource;
}

QStringList NamingManager::getIPAddressesFromDescription(const ResourceDescription& description) {
    QStringList addresses;
    for (const auto& param : description.params()) {
        if (param && param->name() == kParamIpAddress && !param->value().isNull()) {
            addresses.append(param->value());
        }
    }
    return addresses;
}

int NamingManager::getPortFromDescription(const ResourceDescription& description) {
    const QString value = firstValue(description, kParamPort);
    // A missing port gives -1, a text that is no number gives 0.
    return value.isNull() ? -1 : value.toInt();
}

QString NamingManager::getProxyAddressFromDescription(const ResourceDescription& description) {
    const QString value = firstValue(description, kParamProxy);
    // Empty but not null, since infoWithTavurl() refuses a null proxy address and the find would
    // yield no record.
    return value.isNull() ? QString("") : value;
}

QString NamingManager::getTavurlFromDescription(const ResourceDescription& description) {
    const QString value = firstValue(description, kParamTavurl);
    return value.isNull() ? QString("") : value;
}

// Refuses null texts and a missing list, but takes empty ones and a port of -1. The version is the
// time of this call, not that of the registration. Timeout and scope are not set here.
std::shared_ptr<ResolvInfo> NamingManager::infoWithTavurl(const QString& tavurl,
                                                          const std::optional<QStringList>& addresses, int port,
                                                          const QString& proxyAddress) {
    if (tavurl.isNull()) {
        log()->errorMessage(kNoTavurl, kInfoFunction);
        return nullptr;
    }
    if (!addresses) {
        log()->errorMessage(kNoAddrs, kInfoFunction);
        return nullptr;
    }
    if (proxyAddress.isNull()) {
        log()->errorMessage(kNoProxy, kInfoFunction);
        return nullptr;
    }
    auto info = std::make_shared<ResolvInfo>();
    info->setTavurlStr(tavurl);
    info->setIpAdresses(*addresses);
    info->setPort(port);
    info->setProxyAddress(proxyAddress);
    info->setVersion(now());
    return info;
}

} // namespace tavmesh
