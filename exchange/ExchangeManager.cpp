/*
 * Builds the sending and receiving ends of file exchange and holds the settings they need. Both
 * directions follow one order: check the prerequisites, make the exchange object, open a
 * communication endpoint that is given this object, then store the endpoint back in it. A failure
 * at one of these steps is logged and gives null. The settings and the lazily made reply address
 * share one mutex, which is released before any call to the communication manager.
 */
#include "exchange/ExchangeManager.h"

#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "core/FacadeService.h"
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeSender.h"
#include "exchange/ExchangeTable.h"

#include <QDateTime>

namespace tavmesh {

namespace {

constexpr auto kClassName = "ExchangeManager";
constexpr int kDefaultMode = 31;

constexpr auto kInitResponseFunction = "-[ExchangeManager(private) initResponseReceiver]";
constexpr auto kNewSenderFunction = "-[ExchangeManager newExchangeSenderTo:withListener:]";
constexpr auto kNewReceiverFunction = "-[ExchangeManager newExchangeReceiverAt:withHomeFolder:andListener:]";

constexpr auto kProtocol = "tavurl";
constexpr auto kAppId = "tavmesh";
constexpr auto kService = "exchange";
constexpr auto kResponsePathPrefix = "responseReceiver_";
// Seconds since 1970 with six decimals, written with "." whatever the locale.
constexpr int kTimeDecimals = 6;

// Makes a new options object on each call, so a change to one endpoint's options cannot reach
// another's.
std::shared_ptr<CommunicationOptions> endpointOptions() {
    auto options = std::make_shared<CommunicationOptions>();
    options->setForceNewTunnel(true);
    return options;
}

} // namespace

std::shared_ptr<ExchangeManager> ExchangeManager::instance() {
    static std::recursive_mutex lock;
    static std::shared_ptr<ExchangeManager> shared;
    // Check and creation share the lock, so concurrent first callers get the same manager.
    std::lock_guard guard(lock);
    if (!shared) {
        shared = std::make_shared<ExchangeManager>();
    }
    return shared;
}

std::shared_ptr<ExchangeManager> ExchangeManager::fromFacade() {
    return facadeService<ExchangeManager>(&Tavmesh::exchangeManager);
}

ExchangeManager::ExchangeManager()
    : LoggableObject(QLatin1String(kClassName)), commMode_(CommunicationMode::create(kDefaultMode)),
      receivingExchangeTable_(std::make_shared<ExchangeTable>()) {}

ExchangeManager::~ExchangeManager() = default;

std::shared_ptr<TAVURL> ExchangeManager::responseReceiver() const {
    std::lock_guard lock(propertiesMutex_);
    return responseReceiver_;
}

bool ExchangeManager::initResponseReceiver() {
    std::lock_guard lock(propertiesMutex_);
    // Once made, the address is kept: a later change of user or device ID does not alter it.
    if (responseReceiver_) {
        return true;
    }
    // The proxy address is demanded here although it does not become part of the URL built below.
    if (proxyAddress_.isNull() || userID_.isNull() || deviceID_.isNull()) {
        log()->errorMessage(QStringLiteral("The proxy address, userID and deviceID cannot be null"),
                            kInitResponseFunction);
        return false;
    }
    // The clock counts milliseconds, so the last three of the six decimals are zeros:
    // 1700000000123 ms ends up as "responseReceiver_1700000000.123000".
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    responseReceiver_ = TAVURL::create(
        QLatin1String(kProtocol), userID_, deviceID_, QLatin1String(kAppId), QLatin1String(kService),
        QLatin1String(kResponsePathPrefix) + QString::number(now, 'f', kTimeDecimals));
    return responseReceiver_ != nullptr && responseReceiver_->isValidTavurl();
}

std::shared_ptr<ExchangeSender>
ExchangeManager::newExchangeSenderTo(const std::shared_ptr<TAVURL>& destination,
                                     const std::shared_ptr<ExchangeSenderListener>& listener) {
    // Must come first: responseReceiver() is null until this call has made the address.
    if (!initResponseReceiver()) {
        log()->errorMessage(QStringLiteral("Could not start a receiver for exchange responses"),
                            kNewSenderFunction);
        return nullptr;
    }
    auto sender = std::make_shared<ExchangeSender>(responseReceiver(), destination, listener);
    const auto communication = CommunicationManager::fromFacade();
    // A null destination skips the connection attempt and falls into the same error path as a
    // failed one.
    const auto tavSender = communication && destination
                               ? communication->createSenderFrom(responseReceiver(), destination, commMode(),
                                                                 endpointOptions(), sender)
                               : nullptr;
    if (!tavSender) {
        log()->errorMessage(QStringLiteral("Error connecting to %1")
                                .arg(destination ? destination->description() : QString()),
                            kNewSenderFunction);
        return nullptr;
    }
    // The sender has to exist before the communication sender that is given it, so the link back
    // can only be set here. When opening fails, the unlinked sender is released on return.
    sender->setSenderID(tavSender);
    log()->debugMessage(QStringLiteral("EXCHANGE SENDER CONNECTION"), kNewSenderFunction);
    return sender;
}

std::shared_ptr<ExchangeReceiver>
ExchangeManager::newExchangeReceiverAt(const std::shared_ptr<TAVURL>& address, const QString& homeFolder,
                                       const std::shared_ptr<ExchangeReceiverListener>& listener) {
    // Read once into a local, so the value checked is the value used even if another thread sets
    // the property meanwhile.
    const QString proxy = proxyAddress();
    if (proxy.isNull()) {
        log()->errorMessage(QStringLiteral("Proxy address is not set"), kNewReceiverFunction);
        return nullptr;
    }
    // The table pointer is const, so it is read without the mutex. create() gives null for a null
    // address, hence address can be dereferenced from here on, including in the error line below.
    auto receiver = ExchangeReceiver::create(address, homeFolder, receivingExchangeTable_, listener);
    if (!receiver) {
        log()->errorMessage(QStringLiteral("Error creating ExchangeReceiver object"), kNewReceiverFunction);
        return nullptr;
    }
    const auto communication = CommunicationManager::fromFacade();
    const auto tavReceiver =
        communication
            ? communication->createReceiverWithTAVURL(address, proxy, commMode(), endpointOptions(), receiver)
            : nullptr;
    if (!tavReceiver) {
        log()->errorMessage(QStringLiteral("Error opening receiver %1").arg(address->description()),
                            kNewReceiverFunction);
        return nullptr;
    }
    receiver->setReceiverID(tavReceiver);
    return receiver;
}

bool ExchangeManager::receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&,
                                                         const QString&) {
    return true;
}

QString ExchangeManager::proxyAddress() const {
    std::lock_guard lock(propertiesMutex_);
    return proxyAddress_;
}

void ExchangeManager::setProxyAddress(const QString& proxyAddress) {
    std::lock_guard lock(propertiesMutex_);
    proxyAddress_ = proxyAddress;
}

std::shared_ptr<CommunicationMode> ExchangeManager::commMode() const {
    std::lock_guard lock(propertiesMutex_);
    return commMode_;
}

void ExchangeManager::setCommMode(const std::shared_ptr<CommunicationMode>& commMode) {
    // The copy is made before the lock is taken, which keeps foreign code out of the locked
    // section. A null mode clears the property. commMode() hands out the stored object itself, not
    // another copy.
    auto copy = commMode ? commMode->copy() : nullptr;
    std::lock_guard lock(propertiesMutex_);
    commMode_ = std::move(copy);
}

QString ExchangeManager::userID() const {
    std::lock_guard lock(propertiesMutex_);
    return userID_;
}

void ExchangeManager::setUserID(const QString& userID) {
    std::lock_guard lock(propertiesMutex_);
    userID_ = userID;
}

QString ExchangeManager::deviceID() const {
    std::lock_guard lock(propertiesMutex_);
    return deviceID_;
}

void ExchangeManager::setDeviceID(const QString& deviceID) {
    std::lock_guard lock(propertiesMutex_);
    deviceID_ = deviceID;
}

} // namespace tavmesh
