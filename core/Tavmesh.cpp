/*
 * Runs the process-wide facade: start, stop, and the getters through which a program reaches its
 * service managers. startWithLogin stores the settings and sets the started flag; most managers
 * are made on demand, by the hooks in their ServiceRegistry slot. Those kept in FacadeState are
 * configured before they are cached and not configured again from here, so a later change of a
 * setting does not reach them. stop ends services, empties the cache and drops the facade, so the
 * next instance() is a new one that must be started again.
 */
#include "core/Tavmesh.h"

#include "core/AuthenticationManager.h"
#include "core/FileManager.h"
#include "core/SecurityManager.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/net/ConnectivityProbe.h"

#include <QFileInfo>
#include <QVariantMap>
#include <atomic>

namespace tavmesh {

namespace {

constexpr auto kClassName = "Tavmesh";
const QString kDefaultPropertyFile = QStringLiteral("tavmesh.plist");

const QString kKeyDebug = QStringLiteral("Debug");
const QString kKeyCommMode = QStringLiteral("EXCommMode");
const QString kKeyProxy = QStringLiteral("ProxyURL");
const QString kKeyRepository = QStringLiteral("RepositoryURL");
const QString kKeyBroker = QStringLiteral("BrokerURL");
// The same key as the broker server's setting.
const QString kKeyBrokerSender = QStringLiteral("brokerSenderAddress");
const QString kKeyDiscoveryScope = QStringLiteral("DiscoScope");
const QString kKeyNamingScope = QStringLiteral("NamingScope");
// The address the network monitor fetches to make the data connection come up; no key, no probe.
const QString kKeyProbe = QStringLiteral("ProbeURL");

const QString kScopeNameNetLocal = QStringLiteral("SDP_SCOPE_NET_LOCAL");
const QString kScopeNameNetRemote = QStringLiteral("SDP_SCOPE_NET_REMOTE");
const QString kScopeNameNet = QStringLiteral("SDP_SCOPE_NET");
const QString kScopeNameLocal = QStringLiteral("SDP_SCOPE_LOCAL");
const QString kScopeNameAll = QStringLiteral("SDP_SCOPE_ALL");

// TavLogger::classKey cuts these texts at the first space, so all of them fall under the key
// "Tavmesh": one switch in log.properties turns the facade's lines on or off together.
constexpr auto kStartFunction = "-[Tavmesh startWithLogin:password:deviceID:andProperty:]";
constexpr auto kDiscoveryFunction = "-[Tavmesh discoveryManager]";
constexpr auto kNamingFunction = "-[Tavmesh namingManager]";
constexpr auto kCommunicationFunction = "-[Tavmesh communicationManager]";
constexpr auto kBrokerFunction = "-[Tavmesh brokerManagerWithName:]";
constexpr auto kAuthenticationFunction = "-[Tavmesh authenticationManager]";
constexpr auto kExchangeFunction = "-[Tavmesh exchangeManager]";
constexpr auto kAdaptationFunction = "-[Tavmesh adaptationManager]";
constexpr auto kPartnershipFunction = "-[Tavmesh partnershipManager]";
constexpr auto kPimFunction = "-[Tavmesh pimManager]";
constexpr auto kNetInfoFunction = "-[Tavmesh netInfoManager]";

constexpr auto kNotLinkedLine = "No %1 linked into this program";

// No format is known of a property list that did not parse.
constexpr int kUnknownPlistFormat = 0;

// Process-wide: the facade, the started flag and the cached managers outlive no `stop`. The cache
// mutex is a leaf lock: it is never held while another manager is called (those calls may block for a
// login), so a manager is configured first and published in the cache after.
struct FacadeState {
    // Guards the instance pointer and its pairing with the started flag. The flags are atomic as
    // well, because stop and isStopping read them without this lock.
    std::recursive_mutex classLock;
    std::shared_ptr<Tavmesh> instance;
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};

    // Guards only the cached pointers below. The settings have their own mutex in the facade
    // object.
    std::mutex cacheMutex;
    std::shared_ptr<DiscoveryManagerBase> discovery;
    std::shared_ptr<NamingManagerBase> naming;
    std::shared_ptr<CommunicationManagerBase> communication;
    std::shared_ptr<AuthenticationManagerBase> authentication;
    std::shared_ptr<BrokerManagerBase> broker;
    std::shared_ptr<ExchangeManagerBase> exchange;
};

FacadeState& state() {
    static FacadeState s;
    return s;
}

// Takes a pointer to the member, so that one function serves all the cached types. It returns a
// copy of the shared pointer, which keeps the manager alive for the caller even if stop empties
// the cache meanwhile.
template <class T> std::shared_ptr<T> cached(std::shared_ptr<T> FacadeState::*member) {
    FacadeState& s = state();
    std::lock_guard lock(s.cacheMutex);
    return s.*member;
}

// Two threads that raced both got the same object from the service's own instance operation; the
// first one published stays.
template <class T>
std::shared_ptr<T> publish(std::shared_ptr<T> FacadeState::*member, const std::shared_ptr<T>& manager) {
    FacadeState& s = state();
    std::lock_guard lock(s.cacheMutex);
    // The test and the store are under one lock, so a thread that comes second gets the published
    // manager back instead of replacing it. Callers must therefore go on with the returned
    // pointer, not with their own.
    if (!(s.*member)) {
        s.*member = manager;
    }
    return s.*member;
}

template <class Hooks> auto instanceOf(const Hooks& hooks) -> decltype(hooks.instance()) {
    // A slot without an instance hook gives null, which the getters pass on to their caller as "no
    // such service".
    return hooks.instance ? hooks.instance() : nullptr;
}

// The hooks in a service's slot. An empty slot means a program that was not linked with the
// subsystem: it would only ever get nothing, so that is said once per service.
template <class Hooks>
Hooks linkedHooks(const std::shared_ptr<TavLogger>& log, const char* function, const char* manager) {
    // A static in a template exists once per Hooks type, so each service has its own flag. It
    // lasts for the process: a stop and a new start do not repeat the message.
    static std::atomic<bool> reported{false};
    Hooks hooks = ServiceRegistry<Hooks>::hooks();
    // The slot is tested first, so the flag is only set when hooks are really missing. The
    // exchange lets just one of several racing threads write the line.
    if (!hooks.instance && !reported.exchange(true)) {
        log->errorMessage(QString::fromLatin1(kNotLinkedLine).arg(QLatin1String(manager)), function);
    }
    return hooks;
}

// The getters that test the start hand out nothing during a stop either: what they made would
// outlive it.
bool handsOutServices() {
    // Both tests are needed: the started flag stays true until stop has terminated the services,
    // and only the stopping flag closes the getters during that time.
    return Tavmesh::isStarted() && !Tavmesh::isStopping();
}

// The security manager lives in the core itself: it stands in whenever no other hooks were installed.
SecurityHooks securityHooks() {
    // This is a local copy. Filling in the core's own manager leaves the registry as it was, so
    // hooks installed later still take precedence on the next call.
    SecurityHooks hooks = ServiceRegistry<SecurityHooks>::hooks();
    if (!hooks.instance) {
        hooks.instance = [] {
            return std::static_pointer_cast<SecurityManagerBase>(SecurityManager::instance());
        };
    }
    return hooks;
}

// Likewise the authentication manager.
AuthenticationHooks authenticationHooks() {
    AuthenticationHooks hooks = ServiceRegistry<AuthenticationHooks>::hooks();
    if (!hooks.instance) {
        hooks.instance = [] {
            return std::static_pointer_cast<AuthenticationManagerBase>(AuthenticationManager::instance());
        };
    }
    return hooks;
}

template <class Hooks> void terminate() {
    // Reads the slot directly instead of through linkedHooks, so stopping a program that lacks a
    // subsystem logs nothing.
    const Hooks hooks = ServiceRegistry<Hooks>::hooks();
    if (hooks.terminateInstance) {
        hooks.terminateInstance();
    }
}

// A value of the configuration: only a text counts.
QString textValue(const QVariantMap& config, const QString& key) {
    const QVariant value = config.value(key);
    // A missing key or a value of another type gives a null text, and null has a meaning further
    // on: startWithLogin refuses a null proxy or repository, while a null debug level turns
    // default logging off.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

Tavmesh::Tavmesh() : LoggableObject(QLatin1String(kClassName)) {}

std::shared_ptr<Tavmesh> Tavmesh::instance() {
    FacadeState& s = state();
    std::lock_guard lock(s.classLock);
    // Also true after a stop, which drops the old object. The new facade holds none of the old
    // settings.
    if (!s.instance) {
        s.instance = std::make_shared<Tavmesh>();
        // The facade's own errors show from the start, whatever the configuration says later.
        s.instance->log()->setCurrentLevel(TavLogger::kLevelError);
        s.started = false;
    }
    return s.instance;
}

bool Tavmesh::isStarted() {
    FacadeState& s = state();
    std::lock_guard lock(s.classLock);
    // The flag alone is not enough: without a current instance the answer is false, whatever the
    // flag says.
    return s.instance && s.started;
}

bool Tavmesh::isStopping() {
    // Takes no lock, so it can be asked at any point of a stop without waiting.
    return state().stopping;
}

void Tavmesh::stop() {
    FacadeState& s = state();
    // This copy keeps the facade alive to the end of the function. Without it, resetting
    // s.instance below could destroy the object while its stopLock_ is still held.
    std::shared_ptr<Tavmesh> current;
    {
        std::lock_guard lock(s.classLock);
        current = s.instance;
    }
    if (!current) {
        return;
    }
    // A second thread that calls stop waits here until the first is done, then finds the started
    // flag cleared and returns without terminating anything twice.
    std::lock_guard stopLock(current->stopLock_);
    if (!s.started) {
        return;
    }
    // Set before the first service ends, so that the getters which test it do not make a new
    // manager behind one just terminated.
    s.stopping = true;
    terminate<BrokerHooks>();
    terminate<NamingHooks>();
    terminate<CommunicationHooks>();
    terminate<DiscoveryHooks>();
    terminate<NetInfoHooks>();
    terminate<AdaptationHooks>();
    {
        // Taken only after the terminate hooks have returned, which keeps to the rule that no hook
        // runs under the cache mutex. The exchange and authentication managers have no terminate
        // call above; here the facade just lets go of them.
        std::lock_guard lock(s.cacheMutex);
        s.broker.reset();
        s.naming.reset();
        s.communication.reset();
        s.discovery.reset();
        s.exchange.reset();
        s.authentication.reset();
    }
    {
        std::lock_guard lock(s.classLock);
        // Only the facade that this call stopped is dropped, not another one that may have taken
        // its place.
        if (s.instance == current) {
            s.instance.reset();
        }
        s.started = false;
    }
    // Cleared last. The started flag is false by now, so handsOutServices has no moment in between
    // at which it would answer true.
    s.stopping = false;
}

int Tavmesh::resolveScope(const QString& name) const {
    if (name == kScopeNameNetLocal) {
        return kScopeNetLocal;
    }
    if (name == kScopeNameNetRemote) {
        return kScopeNetRemote;
    }
    if (name == kScopeNameNet) {
        return kScopeNet;
    }
    if (name == kScopeNameLocal) {
        return kScopeLocal;
    }
    if (name == kScopeNameAll) {
        return kScopeAll;
    }
    // An unknown name and a null text, as from a missing key, both end here: a configuration
    // without "DiscoScope" searches with kScopeNet.
    return kScopeNet;
}

bool Tavmesh::startWithLogin(const QString& login, const QString& password, const QString& deviceID) {
    return startWithLogin(login, password, deviceID, kDefaultPropertyFile);
}

bool Tavmesh::startWithLogin(const QString& login, const QString& password, const QString& deviceID,
                             const QString& propertyFileName) {
    // A file beside the program wins over the one in the resources folder. When neither exists the
    // start fails without a log line.
    QString path = platform::Paths::programDir() + QLatin1Char('/') + propertyFileName;
    if (!QFileInfo(path).isFile()) {
        path = platform::Paths::resourcesDir() + QLatin1Char('/') + propertyFileName;
    }
    if (!QFileInfo(path).isFile()) {
        return false;
    }
    QString error;
    const std::optional<QVariant> parsed = platform::Plist::readFile(path, &error);
    // A list that parsed but is no dictionary still has a value, so the error text set here is
    // what makes the next test fail.
    if (parsed && parsed->typeId() != QMetaType::QVariantMap) {
        error = QStringLiteral("the top level is not a dictionary");
    }
    if (!parsed || !error.isEmpty()) {
        log()->errorMessage(
            QStringLiteral("Error reading plist: %1, format: %2").arg(error).arg(kUnknownPlistFormat),
            kStartFunction);
        return false;
    }
    const QVariantMap config = parsed->toMap();

    // This, the probe address and the broker's sender address take effect before the other
    // settings are checked, and they stay in effect even when the call at the end returns false.
    TavLogger::setDefaultLevel(textValue(config, kKeyDebug));
    platform::ConnectivityProbe::setAddress(textValue(config, kKeyProbe));

    // Stored here because the overload called below has no parameter for it; a direct call of that
    // overload leaves the address as it was.
    setBrokerSenderAddress(textValue(config, kKeyBrokerSender));

    const auto mode = std::make_shared<CommunicationMode>(textValue(config, kKeyCommMode));
    return startWithLogin(login, password, deviceID, textValue(config, kKeyProxy),
                          textValue(config, kKeyRepository), textValue(config, kKeyBroker),
                          resolveScope(textValue(config, kKeyDiscoveryScope)),
                          resolveScope(textValue(config, kKeyNamingScope)), mode);
}

bool Tavmesh::startWithLogin(const QString& login, const QString& password, const QString& deviceID,
                             const QString& proxy, const QString& repository, const QString& broker,
                             int discoveryScope, int namingScope,
                             const std::shared_ptr<CommunicationMode>& commMode) {
    // Null is refused, empty is accepted. The broker and the communication mode are not tested,
    // since only their own getters need them: without a broker address the start succeeds and
    // brokerManagerWithName returns null.
    if (login.isNull() || password.isNull() || deviceID.isNull() || proxy.isNull() || repository.isNull()) {
        return false;
    }
    {
        // One lock covers the whole group, so no getter can read a value while it is being
        // written.
        std::lock_guard lock(settingsMutex_);
        proxy_ = proxy;
        repository_ = repository;
        broker_ = broker;
        login_ = login;
        password_ = password;
        deviceID_ = deviceID;
        exCommMode_ = commMode;
        discoveryScope_ = discoveryScope;
        namingScope_ = namingScope;
    }
    // Set after the settings are stored, so that a getter which finds the facade started also
    // finds the values of this start.
    state().started = true;
    // Making the security manager installs the root certificate; the object is not kept.
    instanceOf(securityHooks());
    return true;
}

std::shared_ptr<DiscoveryManagerBase> Tavmesh::discoveryManager() {
    if (!handsOutServices()) {
        return nullptr;
    }
    if (auto manager = cached(&FacadeState::discovery)) {
        return manager;
    }
    // Called for its effect, not its result: the authentication manager gets the login and
    // password before the discovery manager is made. When it returns null, discovery still goes
    // on.
    authenticationManager();
    // Read once into a local, so the text tested for null is the one handed to the manager even if
    // setRepository runs in between.
    const QString repositoryURL = repository();
    if (repositoryURL.isNull()) {
        log()->errorMessage(QStringLiteral("Cannot initialize DiscoveryManager with a null repository"),
                            kDiscoveryFunction);
        return nullptr;
    }
    auto manager = instanceOf(linkedHooks<DiscoveryHooks>(log(), kDiscoveryFunction, "DiscoveryManager"));
    if (!manager) {
        return nullptr;
    }
    // Scope and address are set before publish, because other threads can take the manager from
    // the cache as soon as it is there.
    manager->setDefaultDiscoveryScope(discoveryScope());
    manager->setRemoteRepositoryURL(repositoryURL);
    return publish(&FacadeState::discovery, manager);
}

std::shared_ptr<NamingManagerBase> Tavmesh::namingManager() {
    if (!handsOutServices()) {
        return nullptr;
    }
    if (auto manager = cached(&FacadeState::naming)) {
        return manager;
    }
    // Has the discovery manager made and configured first. Its result is not tested, so a missing
    // repository address does not by itself stop the naming manager.
    discoveryManager();
    auto manager = instanceOf(linkedHooks<NamingHooks>(log(), kNamingFunction, "NamingManager"));
    if (!manager) {
        return nullptr;
    }
    manager->setNamingScope(namingScope());
    return publish(&FacadeState::naming, manager);
}

std::shared_ptr<CommunicationManagerBase> Tavmesh::communicationManager() {
    if (!handsOutServices()) {
        return nullptr;
    }
    if (auto manager = cached(&FacadeState::communication)) {
        return manager;
    }
    authenticationManager();
    // The address is only tested here, not passed on: unlike its neighbours, this manager is
    // published without any setting from the facade.
    if (proxy().isNull()) {
        log()->errorMessage(QStringLiteral("Cannot initialize CommunicationManager with a null address"),
                            kCommunicationFunction);
        return nullptr;
    }
    auto manager =
        instanceOf(linkedHooks<CommunicationHooks>(log(), kCommunicationFunction, "CommunicationManager"));
    return manager ? publish(&FacadeState::communication, manager) : nullptr;
}

std::shared_ptr<BrokerManagerBase> Tavmesh::brokerManagerWithName(const QString& name) {
    if (!handsOutServices()) {
        return nullptr;
    }
    // Tested before the cache, so once the broker address is null even a manager already made is
    // no longer handed out.
    if (broker().isNull()) {
        log()->errorMessage(QStringLiteral("Cannot initialize BrokerManager with a null address"),
                            kBrokerFunction);
        return nullptr;
    }
    if (auto manager = cached(&FacadeState::broker)) {
        return manager;
    }
    const BrokerHooks hooks = linkedHooks<BrokerHooks>(log(), kBrokerFunction, "BrokerManager");
    // The hook takes the name, so instanceOf, which calls without arguments, does not fit. The
    // name counts only while nothing is cached: after a call with "a", a call with "b" returns the
    // same manager.
    auto manager = hooks.instance ? hooks.instance(name) : nullptr;
    return manager ? publish(&FacadeState::broker, manager) : nullptr;
}

std::shared_ptr<AuthenticationManagerBase> Tavmesh::authenticationManager() {
    const QString userLogin = login();
    // The started flag is not tested in this getter; a login is its only condition. It comes
    // before the cache, so a null login gives null even when a manager is cached.
    if (userLogin.isNull()) {
        log()->errorMessage(QStringLiteral("Cannot initialize AuthenticationManager with a null login"),
                            kAuthenticationFunction);
        return nullptr;
    }
    if (auto manager = cached(&FacadeState::authentication)) {
        return manager;
    }
    auto manager = instanceOf(authenticationHooks());
    if (!manager) {
        return nullptr;
    }
    manager->setUserLogin(userLogin);
    // A null password means none was given and is not passed on; an empty one is.
    if (const QString userPassword = password(); !userPassword.isNull()) {
        manager->setUserPassword(userPassword);
    }
    return publish(&FacadeState::authentication, manager);
}

std::shared_ptr<ExchangeManagerBase> Tavmesh::exchangeManager() {
    if (auto manager = cached(&FacadeState::exchange)) {
        return manager;
    }
    // The four settings are copied before anything is made, so the values tested below are the
    // ones set on the manager at the end.
    const auto mode = exCommMode();
    const QString proxyAddress = proxy();
    const QString userLogin = login();
    const QString device = deviceID();
    // Names the first setting missing, in this order: with both proxy and device ID null, the log
    // line says "proxy".
    const char* missing = !mode                   ? "mode"
                          : proxyAddress.isNull() ? "proxy"
                          : userLogin.isNull()    ? "login"
                          : device.isNull()       ? "device ID"
                                                  : nullptr;
    if (missing != nullptr) {
        log()->errorMessage(
            QStringLiteral("Cannot initialize ExchangeManager with a null %1").arg(QLatin1String(missing)),
            kExchangeFunction);
        return nullptr;
    }
    // This is also where a facade that is not started, or is stopping, is turned away, since both
    // getters test that. Discovery comes first, and when it fails communication is not asked for.
    if (!discoveryManager() || !communicationManager()) {
        log()->errorMessage(QStringLiteral("Error initializing ExchangeManager"), kExchangeFunction);
        return nullptr;
    }
    auto manager = instanceOf(linkedHooks<ExchangeHooks>(log(), kExchangeFunction, "ExchangeManager"));
    if (!manager) {
        return nullptr;
    }
    manager->setProxyAddress(proxyAddress);
    manager->setCommMode(mode);
    manager->setUserID(userLogin);
    manager->setDeviceID(device);
    return publish(&FacadeState::exchange, manager);
}

std::shared_ptr<AdaptationManagerBase> Tavmesh::adaptationManager() {
    // Neither cached nor tied to the start: each call asks the hook again, and the caller gets
    // null when the subsystem is not linked. The partnership, PIM and network information getters
    // work the same way.
    return instanceOf(linkedHooks<AdaptationHooks>(log(), kAdaptationFunction, "AdaptationManager"));
}

std::shared_ptr<PartnershipManagerBase> Tavmesh::partnershipManager() {
    return instanceOf(linkedHooks<PartnershipHooks>(log(), kPartnershipFunction, "PartnershipManager"));
}

std::shared_ptr<FileManager> Tavmesh::fileManager() {
    // Comes straight from the core class, without a registry slot, so no other hooks can stand in
    // for it.
    return FileManager::instance();
}

std::shared_ptr<PimManagerBase> Tavmesh::pimManager() {
    return instanceOf(linkedHooks<PimHooks>(log(), kPimFunction, "PimManager"));
}

std::shared_ptr<SecurityManagerBase> Tavmesh::securityManager() {
    return instanceOf(securityHooks());
}

std::shared_ptr<NetInfoManagerBase> Tavmesh::netInfoManager() {
    return instanceOf(linkedHooks<NetInfoHooks>(log(), kNetInfoFunction, "NetInfoManager"));
}

QString Tavmesh::proxy() const {
    // The text is returned by value while the lock is held; a reference would let the caller read
    // it while a setter changes it. The other getters below follow the same pattern.
    std::lock_guard lock(settingsMutex_);
    return proxy_;
}

void Tavmesh::setProxy(const QString& proxy) {
    std::lock_guard lock(settingsMutex_);
    proxy_ = proxy;
}

QString Tavmesh::repository() const {
    std::lock_guard lock(settingsMutex_);
    return repository_;
}

void Tavmesh::setRepository(const QString& repository) {
    std::lock_guard lock(settingsMutex_);
    repository_ = repository;
}

QString Tavmesh::broker() const {
    std::lock_guard lock(settingsMutex_);
    return broker_;
}

void Tavmesh::setBroker(const QString& broker) {
    std::lock_guard lock(settingsMutex_);
    broker_ = broker;
}

QString Tavmesh::brokerSenderAddress() const {
    std::lock_guard lock(settingsMutex_);
    return brokerSenderAddress_;
}

void Tavmesh::setBrokerSenderAddress(const QString& address) {
    std::lock_guard lock(settingsMutex_);
    brokerSenderAddress_ = address;
}

QString Tavmesh::login() const {
    std::lock_guard lock(settingsMutex_);
    return login_;
}

void Tavmesh::setLogin(const QString& login) {
    std::lock_guard lock(settingsMutex_);
    // Changes the stored text only. An authentication manager already in the cache keeps the login
    // it was given.
    login_ = login;
}

std::shared_ptr<CommunicationMode> Tavmesh::exCommMode() const {
    std::lock_guard lock(settingsMutex_);
    return exCommMode_;
}

void Tavmesh::setExCommMode(const std::shared_ptr<CommunicationMode>& exCommMode) {
    std::lock_guard lock(settingsMutex_);
    // Null is stored too; exchangeManager then refuses to make a manager and names "mode" as
    // missing.
    exCommMode_ = exCommMode;
}

QString Tavmesh::deviceID() const {
    std::lock_guard lock(settingsMutex_);
    return deviceID_;
}

void Tavmesh::setDeviceID(const QString& deviceID) {
    std::lock_guard lock(settingsMutex_);
    deviceID_ = deviceID;
}

int Tavmesh::discoveryScope() const {
    std::lock_guard lock(settingsMutex_);
    return discoveryScope_;
}

int Tavmesh::namingScope() const {
    std::lock_guard lock(settingsMutex_);
    return namingScope_;
}

QString Tavmesh::password() const {
    std::lock_guard lock(settingsMutex_);
    return password_;
}

} // namespace tavmesh
