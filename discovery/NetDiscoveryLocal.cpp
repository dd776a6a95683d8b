/*
 * Sends discovery and registration requests as broadcast messages, matches answers to the waiting
 * caller by request id, and serves the same requests from peers. discoverInStore opens an entry in
 * discoveryResponses, sends its request and runs the caller's loop while newDiscoveryResponse
 * fills the entry and wakes it. send() relies on the status callbacks to leave a result in
 * sendStatus, which takeStatus removes. startReader replaces the reader after a failed request,
 * and terminate drops it for good. Payloads are read by position, so the sending and receiving
 * methods must agree on their order.
 */
#include "discovery/NetDiscoveryLocal.h"

#include "core/NetworkMessageXMLParser.h"
#include "discovery/BroadcastReader.h"
#include "discovery/BroadcastReaderMessage.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/NetInfoManager.h"
#include "discovery/ReferenceClock.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "platform/runloop/RunLoop.h"

#include <QStringList>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("NetDiscoveryLocal");
const QString kRequestId = QStringLiteral("REQID_%1_%2");
const QString kMsgId = QStringLiteral("REQID_%1");

constexpr auto kInitFunction = "-[NetDiscoveryLocal init]";
constexpr auto kDiscoverFunction = "-[NetDiscoveryLocal discoverInStore:resourcesForMultipleRequests:minResults:timeoutInSeconds:]";
constexpr auto kRegisterFunction = "-[NetDiscoveryLocal registerInStore:resource:withTimeoutInSeconds:andCheckVersion:]";
constexpr auto kSendFunction = "-[NetDiscoveryLocal(private) sendDiscoveryMessage:]";
constexpr auto kResponseToFunction = "-[NetDiscoveryLocal(private) sendDiscoveryResponse:toBroadcastAddress:]";
constexpr auto kResponseFunction = "-[NetDiscoveryLocal(private) sendDiscoveryResponse:]";
constexpr auto kNotificationFunction = "-[NetDiscoveryLocal newDiscoveryNotification:]";
constexpr auto kNewResponseFunction = "-[NetDiscoveryLocal newDiscoveryResponse:]";

const QString kStart = QStringLiteral("Start NetDiscoveryLocal");
const QString kMinResults = QStringLiteral("discover with min res to wait %1");
const QString kWaitResponse = QStringLiteral(" - wait response");
const QString kSendingDiscovery = QStringLiteral("Sending discovery message\n%1");
const QString kWillSend = QStringLiteral(" - will send message to the network");
const QString kMessageSent = QStringLiteral(" - message sent");
const QString kGotStatus = QStringLiteral(" - got status %1");
const QString kRestart = QStringLiteral("restart broadcast socket");
const QString kResponseSentTo = QStringLiteral("sent broadcast response size %1 status %2 to %3");
const QString kResponseSent = QStringLiteral("sent broadcast response size %1 status %2");
const QString kNotif = QStringLiteral(" - send service notif idresp %1 uid %2 name %3 type %4");
const QString kInstanceId = QStringLiteral("InstanceID: %1");
const QString kRegisterReceived = QStringLiteral("bcast SD message MESS_OP_REGISTER");
const QString kResponsesBefore = QStringLiteral("discoveryResponses before %1");

// When getPayloadWithIndex has no value the result is a null string, which toInt() reads as 0.
QString payload(const NetworkMessage& message, qsizetype index) {
    return message.getPayloadWithIndex(index).value_or(QString());
}

// The descriptions of the message's payloads from `first` on; payloads that do not read are skipped.
ResourceDescriptionList descriptionsOf(const NetworkMessage& message, qsizetype first) {
    ResourceDescriptionList list;
    ResourceDescriptionXMLParser parser;
    // Discover requests pass 2 for first, to step over the time-out and the store id, and
    // responses pass 0. A request with four payloads therefore has its descriptions read from
    // indices 2 and 3.
    for (qsizetype i = first; i < message.getParameterCount(); ++i) {
        if (auto description = parser.loadResourceDescriptionFromXML(payload(message, i).toUtf8())) {
            list.append(std::move(description));
        }
    }
    return list;
}

std::shared_ptr<NetworkMessageXml> messageOf(const QString& id, const char* operation, const char* type,
                                              const QString& sender) {
    return std::make_shared<NetworkMessageXml>(id, QString::fromLatin1(operation), QString::fromLatin1(type),
                                               sender, QString(""));
}

} // namespace

std::shared_ptr<NetDiscoveryLocal> NetDiscoveryLocal::create() {
    std::shared_ptr<NetDiscoveryLocal> local(new NetDiscoveryLocal());
    local->log()->debugMessage(kStart, kInitFunction);
    // startReader passes weak_from_this() to the reader, and that is empty until a shared_ptr owns
    // the object. The reader is therefore started here and not in the constructor.
    local->startReader();
    return local;
}

NetDiscoveryLocal::NetDiscoveryLocal()
    : LoggableObject(kClassName), interfaceID_(ReferenceClock::uniqueSecondsText()) {}

NetDiscoveryLocal::~NetDiscoveryLocal() {
    terminate();
}

void NetDiscoveryLocal::startReader() {
    auto replacement = std::make_shared<BroadcastReader>(interfaceID_);
    replacement->setDelegate(weak_from_this());
    std::shared_ptr<BroadcastReader> previous;
    {
        // The test, the start and the exchange share one hold of the lock. terminate() thus comes
        // either before them, and no reader starts, or after them, and finds the new reader in
        // breader. The replaced reader is stopped once the lock is released, so callers of
        // reader() do not wait for that.
        std::lock_guard lock(readerMutex_);
        if (terminated_) {
            return;
        }
        replacement->start();
        previous = std::exchange(breader, replacement);
    }
    if (previous) {
        previous->terminate();
    }
}

std::shared_ptr<BroadcastReader> NetDiscoveryLocal::reader() const {
    std::lock_guard lock(readerMutex_);
    return breader;
}

void NetDiscoveryLocal::terminate() {
    std::shared_ptr<BroadcastReader> previous;
    {
        std::lock_guard lock(readerMutex_);
        terminated_ = true;
        // Moving the pointer out leaves breader null, so a later send() returns false and a second
        // terminate(), such as the destructor's, has nothing to stop.
        previous = std::move(breader);
    }
    if (previous) {
        previous->terminate();
    }
}

QString NetDiscoveryLocal::nextRequestId() {
    // The atomic increment gives concurrent discoveries and registrations different numbers
    // without a lock; the first two ids end in _0 and _1.
    return kRequestId.arg(interfaceID_).arg(reqID.fetch_add(1));
}

QString NetDiscoveryLocal::newMsgID() const {
    return kMsgId.arg(reqID.load());
}

ResourceDescriptionList NetDiscoveryLocal::discoverInStore(const QString& storeId,
                                                           const ResourceDescriptionList& templates,
                                                           int minResults, int timeoutInSeconds) {
    log()->traceMessage(kMinResults.arg(minResults), kDiscoverFunction);
    // Held through the wait, so a discovery on another thread starts only when this one has
    // finished. Being recursive, the lock lets work that the loop runs on this thread start a
    // nested discovery without deadlock.
    std::lock_guard lock(objectLock_);
    const QString requestId = nextRequestId();
    {
        std::lock_guard responses(responsesMutex_);
        // The entry must exist before the request goes out, because newDiscoveryResponse drops
        // answers whose id it does not find. It also keeps this thread's loop, so that the thread
        // receiving an answer can wake it.
        discoveryResponses.insert(requestId, Collected{{}, platform::RunLoop::current()});
    }
    auto request = messageOf(requestId, kDiscover, kMsgTypeRequest, interfaceID_);
    // The receiver takes the time-out from index 0, the store id from index 1 and templates from
    // index 2 on, whatever their keys say. If the templates are all null the count stays at 2, and
    // newDiscoveryMessage turns such a request down.
    request->addPayload(QString::number(timeoutInSeconds), QString::fromLatin1(kTimeoutKey));
    request->addPayload(storeId, QString::fromLatin1(kStoreIdKey));
    for (const auto& resource : templates) {
        if (resource) {
            request->addPayload(DiscoveryUtils::resourceToXmlString(*resource));
        }
    }
    discRequest = request;
    if (sendDiscoveryMessage(request)) {
        log()->traceMessage(kWaitResponse, kDiscoverFunction);
        if (minResults < 1) {
            waitResponseForMessage(requestId, timeoutInSeconds);
        } else {
            waitResponseForMessage(requestId, timeoutInSeconds, minResults);
        }
    }
    // take() also removes the entry, after a failed send too, so an answer that arrives later
    // finds no id and is ignored.
    std::lock_guard responses(responsesMutex_);
    return discoveryResponses.take(requestId).descriptions;
}

ResourceDescriptionList NetDiscoveryLocal::discoverInStore(const QString& storeId,
                                                           const ResourceDescriptionList& templates,
                                                           int timeoutInSeconds) {
    return discoverInStore(storeId, templates, -1, timeoutInSeconds);
}

ResourceDescriptionList NetDiscoveryLocal::discoverInStore(const QString& storeId,
                                                           const std::shared_ptr<ResourceDescription>& resource,
                                                           int timeoutInSeconds) {
    return discoverInStore(storeId, resource, -1, timeoutInSeconds);
}

ResourceDescriptionList NetDiscoveryLocal::discoverInStore(const QString& storeId,
                                                           const std::shared_ptr<ResourceDescription>& resource,
                                                           int minResults, int timeoutInSeconds) {
    // A null resource ends here with nothing sent; the list overload would skip it and still
    // broadcast a request without templates.
    if (!resource) {
        return {};
    }
    return discoverInStore(storeId, ResourceDescriptionList{resource}, minResults, timeoutInSeconds);
}

QString NetDiscoveryLocal::registerInStore(const QString& storeId,
                                           const std::shared_ptr<ResourceDescription>& resource,
                                           int timeoutInSeconds, bool checkVersion) {
    if (!resource) {
        return {};
    }
    const QString requestId = nextRequestId();
    log()->debugMessage(kNotif.arg(requestId, resource->uid(), resource->resName(), resource->resType()),
                        kRegisterFunction);
    auto request = messageOf(requestId, kRegister, kMsgTypeRequest, interfaceID_);
    // newDiscoveryNotification reads these five by index: description 0, time-out 1, user 2,
    // version check 3, store id 4. The payload at index 2 has to be added even though it carries
    // no text, or the last two would move and the count would no longer be five.
    request->addPayload(DiscoveryUtils::resourceToXmlString(*resource));
    request->addPayload(QString::number(timeoutInSeconds), QString::fromLatin1(kTimeoutKey));
    request->addPayload(QString(""));
    request->addPayload(checkVersion ? QStringLiteral("true") : QStringLiteral("false"),
                        QString::fromLatin1(kCheckVersionKey));
    request->addPayload(storeId, QString::fromLatin1(kStoreIdKey));
    log()->debugMessage(kInstanceId.arg(interfaceID_), kRegisterFunction);
    return sendDiscoveryMessage(request) ? resource->uid() : QString();
}

bool NetDiscoveryLocal::send(const std::shared_ptr<NetworkMessageXml>& message, const QString& destination) {
    // The local shared_ptr keeps this reader alive during the send even if startReader or
    // terminate() takes it out of breader meanwhile.
    const auto current = reader();
    if (!current) {
        return false;
    }
    NetworkMessageXMLParser writer;
    auto outgoing = std::make_shared<BroadcastReaderMessage>(writer.networkMessageToXML(*message),
                                                             message->msgID(), destination);
    if (!current->performSendMessage(outgoing)) {
        // The status of a send that never ran, or ran too late to be waited for, is not read.
        takeStatus(message->msgID());
        return false;
    }
    // A missing status counts as a failure. Taking the status, rather than just reading it, keeps
    // sendStatus from growing with the messages sent.
    return takeStatus(message->msgID()).value_or(false);
}

bool NetDiscoveryLocal::sendDiscoveryMessage(const std::shared_ptr<NetworkMessageXml>& message) {
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        log()->debugMessage(kSendingDiscovery.arg(message->description()), kSendFunction);
    }
    if (!reader()) {
        return false;
    }
    log()->traceMessage(kWillSend, kSendFunction);
    const bool status = send(message, QString());
    log()->traceMessage(kMessageSent, kSendFunction);
    log()->traceMessage(kGotStatus.arg(int(status)), kSendFunction);
    // The new reader serves later messages only: this one is not sent again, and the caller gets
    // false.
    if (!status) {
        log()->infoMessage(kRestart, kSendFunction);
        startReader();
    }
    return status;
}

bool NetDiscoveryLocal::sendDiscoveryResponse(const std::shared_ptr<NetworkMessageXml>& message) {
    // A failed response is only reported to the caller; unlike a failed request, it does not
    // restart the reader.
    const bool status = send(message, QString());
    if (log()->isEnabled(TavLogger::kLevelTrace)) {
        log()->traceMessage(kResponseSent.arg(message->encode().size()).arg(int(status)), kResponseFunction);
    }
    return status;
}

bool NetDiscoveryLocal::sendDiscoveryResponse(const std::shared_ptr<NetworkMessageXml>& message,
                                              const QString& address) {
    const bool status = send(message, address);
    if (log()->isEnabled(TavLogger::kLevelTrace)) {
        log()->traceMessage(kResponseSentTo.arg(message->encode().size()).arg(int(status)).arg(address),
                            kResponseToFunction);
    }
    return status;
}

std::optional<bool> NetDiscoveryLocal::takeStatus(const QString& messageID) {
    // Finding and erasing under one lock means a recorded status is handed out once. nullopt says
    // that none was recorded, which differs from a recorded false.
    std::lock_guard lock(statusMutex_);
    const auto it = sendStatus.constFind(messageID);
    if (it == sendStatus.constEnd()) {
        return std::nullopt;
    }
    const bool status = it.value();
    sendStatus.erase(it);
    return status;
}

bool NetDiscoveryLocal::waitSendStatusForMessage(const QString& messageID, int timeoutInSeconds) {
    // The lock is held only for the test itself, which leaves statusMutex_ free between tests for
    // the reader thread to record the awaited status.
    const auto recorded = [this, &messageID] {
        std::lock_guard lock(statusMutex_);
        return sendStatus.contains(messageID);
    };
    // A thread without a loop does not wait at all: it gets the status already recorded, or false.
    if (const auto loop = platform::RunLoop::current()) {
        loop->runUntil(recorded, platform::RunLoop::Clock::now() + std::chrono::seconds(timeoutInSeconds));
    }
    return takeStatus(messageID).value_or(false);
}

qsizetype NetDiscoveryLocal::collectedCount(const QString& requestId) const {
    std::lock_guard lock(responsesMutex_);
    // value() gives an empty Collected for an unknown id, so the count is then 0.
    return discoveryResponses.value(requestId).descriptions.size();
}

void NetDiscoveryLocal::waitResponseForMessage(const QString& requestId, int timeoutInSeconds) {
    waitResponseForMessage(requestId, timeoutInSeconds, -1);
}

void NetDiscoveryLocal::waitResponseForMessage(const QString& requestId, int timeoutInSeconds, int results) {
    const auto loop = platform::RunLoop::current();
    // Without a loop on this thread there is no wait, and discoverInStore returns what has arrived
    // by then, which may be nothing.
    if (!loop) {
        return;
    }
    // A negative time-out is raised to 0, so the deadline is never set in the past.
    const auto deadline = platform::RunLoop::Clock::now() + std::chrono::seconds(std::max(0, timeoutInSeconds));
    // With results at -1 the condition cannot hold and the loop runs to the deadline. With results
    // at 3 it ends early once the collected list holds three descriptions.
    loop->runUntil([&] { return results >= 1 && collectedCount(requestId) >= results; }, deadline);
}

void NetDiscoveryLocal::newSendStatusOKforMessage(const QString& messageID) {
    std::lock_guard lock(statusMutex_);
    sendStatus.insert(messageID, true);
}

void NetDiscoveryLocal::newSendStatusERRORforMessage(const QString& messageID) {
    std::lock_guard lock(statusMutex_);
    sendStatus.insert(messageID, false);
}

bool NetDiscoveryLocal::newDiscoveryMessage(const std::shared_ptr<NetworkMessage>& message) {
    // The reader put the requester's source address in the sender id.
    if (!message || message->getParameterCount() <= 2) {
        return false;
    }
    {
        // The lock covers the flag alone. It must be released before the response is sent, since
        // send() locks the same non-recursive mutex through reader().
        std::lock_guard lock(readerMutex_);
        if (terminated_) {
            return false;
        }
    }
    const QString broadcast = NetInfoManager::instance()->getBroadcastAddressForAddress(message->senderId());
    const int timeout = payload(*message, 0).toInt();
    const auto store = DiscoveryStore::instanceOf(payload(*message, 1));
    if (!store) {
        return false;
    }
    const ResourceDescriptionList matches =
        store->getMultipleMatchingResources(descriptionsOf(*message, 2), timeout, true);
    // Without a match nothing is sent, so the asking device sees no answer rather than an empty
    // one.
    if (matches.isEmpty()) {
        return false;
    }
    // The response repeats the request's id, because that is the key under which the asking device
    // collects answers; under a new id it would be dropped there.
    auto response = messageOf(message->msgID(), kDiscover, kMsgTypeResponse, interfaceID_);
    for (const auto& match : matches) {
        response->addPayload(DiscoveryUtils::resourceToXmlString(*match));
    }
    return sendDiscoveryResponse(response, broadcast);
}

bool NetDiscoveryLocal::newDiscoveryNotification(const std::shared_ptr<NetworkMessage>& message) {
    log()->debugMessage(kRegisterReceived, kNotificationFunction);
    // The count must be exact, so an announcement with four or six payloads is refused before the
    // payloads are read by index.
    if (!message || message->getParameterCount() != kRegisterPayloads) {
        return false;
    }
    ResourceDescriptionXMLParser parser;
    const auto description = parser.loadResourceDescriptionFromXML(payload(*message, 0).toUtf8());
    if (!description) {
        return false;
    }
    // Text that is not a number gives a time-out of 0. Likewise, the version check below is on
    // only for the exact text "true".
    const int timeout = payload(*message, 1).toInt();
    const QString user = payload(*message, 2);
    const bool check = payload(*message, 3) == QLatin1String("true");
    const QString storeId = payload(*message, 4);
    // This test has to come before the look-up: an id without a store falls back to the user
    // store, and a naming entry could otherwise end up there.
    if (storeId == QLatin1String(kNamingStore)) {
        return false;
    }
    auto store = DiscoveryStore::instanceOf(storeId);
    if (!store) {
        store = DiscoveryStore::instanceOf(QString::fromLatin1(kUserStore));
    }
    if (!store) {
        return false;
    }
    return !store->addResource(description, user, timeout, false, check).isNull();
}

bool NetDiscoveryLocal::newDiscoveryResponse(const std::shared_ptr<NetworkMessage>& message) {
    if (!message) {
        return false;
    }
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        QStringList entries;
        {
            // The scope releases the mutex before the log call and before it is locked again
            // further down, as one thread may not lock a std::mutex twice.
            std::lock_guard lock(responsesMutex_);
            for (auto it = discoveryResponses.constBegin(); it != discoveryResponses.constEnd(); ++it) {
                QStringList uids;
                for (const auto& d : it->descriptions) {
                    uids.append(d->uid());
                }
                entries.append(QStringLiteral("%1 = (%2)").arg(it.key(), uids.join(QStringLiteral(", "))));
            }
        }
        log()->debugMessage(kResponsesBefore.arg(QLatin1Char('{') + entries.join(QStringLiteral("; ")) + QLatin1Char('}')),
                            kNewResponseFunction);
    }
    // Parsing is done before the lock is taken, so the waiting thread can test its count without
    // being held up by it.
    const ResourceDescriptionList received = descriptionsOf(*message, 0);
    std::lock_guard lock(responsesMutex_);
    const auto it = discoveryResponses.find(message->msgID());
    if (it == discoveryResponses.end()) {
        return false;
    }
    // Answers from several devices share one entry, so the new list is built from the earlier
    // descriptions and the received ones. waitResponseForMessage compares minResults with the size
    // of the list stored here, not with the number of payloads received.
    it->descriptions = DiscoveryUtils::removeDescriptionDuplicatesBetween(it->descriptions, received)
                           .value_or(ResourceDescriptionList());
    // The waiter is null when the discovering thread has no loop. The list is stored before the
    // wake-up so that the woken thread's next test sees the new count.
    if (it->waiter) {
        it->waiter->wakeUp();
    }
    return true;
}

} // namespace tavmesh
