/*
 * Brings each reply that reaches a sender's own address back to the sender that asked for it.
 * create() either enters the sender with the reply receiver already registered for the address or
 * makes and starts a new one. Arriving replies are matched by connection id against the shared
 * map, and taking out the last entry stops the receiver. The map's mutex is released before a
 * sender or the base class is called.
 */
#include "communication/TavSenderReceiver.h"

#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/EndpointMessage.h"
#include "communication/TavSender.h"
#include "core/Tavmesh.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "TavSenderReceiver";
constexpr auto kReceivedFunction = "-[TavSenderReceiver receivedMessage:]";

} // namespace

// A function-local static is built once, on first use, even with several threads arriving
// together. The lock is recursive so that a caller already holding it can still call create(),
// which takes it again.
std::recursive_mutex& TavSenderReceiver::creationLock() {
    static std::recursive_mutex lock;
    return lock;
}

TavSenderReceiver::TavSenderReceiver(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                     const std::shared_ptr<CommunicationMode>& mode,
                                     const std::shared_ptr<CommunicationOptions>& options)
    : TavReceiver(QLatin1String(kClassName), address, proxyAddress, mode, options, {}) {}

std::shared_ptr<TavSenderReceiver> TavSenderReceiver::create(const std::shared_ptr<TAVURL>& address,
                                                             const QString& senderConnID,
                                                             const std::shared_ptr<CommunicationMode>& mode,
                                                             const std::shared_ptr<CommunicationOptions>& options,
                                                             const std::shared_ptr<TavSender>& sender) {
    std::lock_guard creation(creationLock());
    const QString proxy = Tavmesh::instance()->proxy();
    const auto manager = CommunicationManager::instance();
    // Without a manager or an address the lookup is skipped and counts as finding nothing, so the
    // path that makes a new receiver is taken.
    const auto existing = manager && address ? manager->getTavReceiverFromSourceID(address) : nullptr;
    if (existing) {
        const auto replyReceiver = std::dynamic_pointer_cast<TavSenderReceiver>(existing);
        if (!replyReceiver || existing->commRole() == kRoleReceiver) {
            return nullptr; // an ordinary receiver holds the address
        }
        // An id that is entered already also ends in null here, although the receiver goes on
        // running with its earlier entry.
        return replyReceiver->addSenderReceiver(address, senderConnID, mode, options, sender) == CommStatus::kSuccess
                   ? replyReceiver
                   : nullptr;
    }
    auto made = std::make_shared<TavSenderReceiver>(address, proxy, mode, options);
    made->setCommRole(kRoleReplyReceiver);
    {
        // The sender is entered before the start, so a reply arriving as soon as the connection
        // opens already finds it.
        std::lock_guard lock(made->mapMutex_);
        made->senderCallbacks_.insert(senderConnID, sender);
    }
    // The lambda refers to locals of create(), so startWith() has to run it before returning. The
    // new receiver is passed as its own message callback.
    const int status = made->startWith([&] {
        return made->openNewReceiverConnectionFor(address, proxy, kRoleReplyReceiver, mode, options, made);
    });
    return status == CommStatus::kSuccess ? made : nullptr;
}

int TavSenderReceiver::addSenderReceiver(const std::shared_ptr<TAVURL>& address, const QString& senderConnID,
                                         const std::shared_ptr<CommunicationMode>& mode,
                                         const std::shared_ptr<CommunicationOptions>& options,
                                         const std::shared_ptr<TavSender>& sender) {
    (void)address;
    (void)mode;
    (void)options;
    std::lock_guard lock(mapMutex_);
    // Test and insertion share one lock, so two threads cannot both enter the same id. The first
    // entry stays and is not replaced.
    if (senderCallbacks_.contains(senderConnID)) {
        return CommStatus::kAlreadyThere;
    }
    senderCallbacks_.insert(senderConnID, sender);
    return CommStatus::kSuccess;
}

int TavSenderReceiver::stopReceiverForSender(const QString& senderConnID) {
    // Only a null string is refused; an empty but non-null one is looked up like any other id.
    if (senderConnID.isNull()) {
        return CommStatus::kBadArgument;
    }
    {
        std::lock_guard lock(mapMutex_);
        senderCallbacks_.remove(senderConnID);
        // With senders A and B entered, stopping A returns success here and leaves the receiver
        // running for B; stopping B empties the map and goes on to stopReceiver().
        if (!senderCallbacks_.isEmpty()) {
            return CommStatus::kSuccess;
        }
    }
    return stopReceiver();
}

bool TavSenderReceiver::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    if (!data) {
        return true;
    }
    const auto message = data->msg();
    if (!message) {
        log()->debugMessage(QStringLiteral("Error receiving message from connection"), kReceivedFunction);
        return true;
    }
    if (message->msgOperation() != QLatin1String(EndpointMessage::kSendResponseData)) {
        return true;
    }
    const auto id = message->getPayloadWithKey(QLatin1String(EndpointMessage::kSenderConnectionId));
    if (!id) {
        return true;
    }
    std::shared_ptr<TavSender> sender;
    {
        std::lock_guard lock(mapMutex_);
        // An unknown id yields a null pointer, so a reply for a sender already taken out is
        // dropped. The copied pointer keeps the sender alive during the call below, even if its
        // entry is removed meanwhile.
        sender = senderCallbacks_.value(*id);
    }
    if (sender) {
        sender->receivedMessage(data);
    }
    return true;
}

} // namespace tavmesh
