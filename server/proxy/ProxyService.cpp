/*
 * Checks each relay, receiver and poll request, then hands it to the relay table, the address
 * authority or the poll registry, which hold the state. A relayed message goes from its relay
 * connection through the sender and address checks into the registry, whose polls carry it to the
 * receivers; pushed messages enter the same registry directly. The registry shares the service's
 * scheduler, which also runs a sweep that arms itself again. The service must be owned by a
 * shared_ptr before the sweeps start, because they reach it through a weak pointer.
 */
#include "server/proxy/ProxyService.h"

#include "core/NetworkMessageXml.h"
#include "core/TAVURL.h"
#include "server/http/BodyFrameReader.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "server/proxy/FanOutMessage.h"
#include "server/proxy/ProxyPoll.h"

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionSend = "-[ProxyService sendData]";
constexpr const char* kFunctionReceiver = "-[ProxyService startReceiverMux]";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

QString parameter(const NetworkMessage& request, const char* key) {
    return MessageValues::forKey(request, latin(key));
}

// The values without key, in order: the destination addresses of the relay operations.
QStringList keylessValues(const NetworkMessage& request) {
    // Keys and payloads are matched by index, and an empty key counts as none. With keys
    // "sessionID", none, none, the values at 1 and 2 are returned. A missing payload becomes an
    // empty text, which the address check then refuses.
    QStringList values;
    const QList<NetworkMessage::Key> keys = request.messageKeyIndex();
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (!keys.at(i) || keys.at(i)->isEmpty()) {
            values.append(request.getPayloadWithIndex(i).value_or(QString()));
        }
    }
    return values;
}

constexpr auto refuse = &MessageReplies::refuse;
constexpr auto respond = &MessageReplies::respond;

bool knownSession(const QString& sessionId, ServletContext& context) {
    return !sessionId.isEmpty() && context.sessionUser(sessionId).has_value();
}

// The user of a session id this server handed out; null otherwise.
QString userOf(const QString& sessionId, ServletContext& context) {
    if (sessionId.isEmpty()) {
        return {};
    }
    // An unknown session gives a null string, and callers test isNull() rather than isEmpty().
    return context.sessionUser(sessionId).value_or(QString());
}

// An empty list passes, so a request without destinations gets as far as the relay table.
bool allAddresses(const QStringList& texts) {
    for (const QString& text : texts) {
        if (!ProxyService::isAddress(text)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The scheduler has to be declared before the registry, which receives it here. Code below uses
// addresses_, since the pointer in options_ may be null.
ProxyService::ProxyService(ProxyServiceOptions options)
    : LoggableObject(QStringLiteral("ProxyService")), options_(std::move(options)),
      scheduler_(std::make_shared<DeadlineScheduler>(QStringLiteral("proxy deadlines"))),
      relays_(options_.relays),
      addresses_(options_.addresses ? options_.addresses : std::make_shared<AddressAuthority>()),
      receivers_(std::make_shared<PollRegistry>(options_.receivers, scheduler_)) {}

ProxyService::~ProxyService() {
    // Stops the deadlines before any member is destroyed, as the registry works on the same
    // scheduler.
    scheduler_->stop();
}

bool ProxyService::isAddress(const QString& text) {
    // The length is checked before parsing, so an overlong text never reaches the URL parser.
    return !text.isEmpty() && text.size() <= kMaxAddressLength && TAVURL::create(text) != nullptr;
}

void ProxyService::install(const std::shared_ptr<ProxyService>& service, OperationServlet& servlet) {
    servlet.registerOperations(service, {
                                            {kOpenConnection, &ProxyService::openConnection},
                                            {kAddReceiver, &ProxyService::addReceiver},
                                            {kSendData, &ProxyService::sendData},
                                            {kCloseConnection, &ProxyService::closeConnection},
                                            {kStartReceiverMux, &ProxyService::startReceiverMux},
                                            {kStopReceiverMux, &ProxyService::stopReceiverMux},
                                            {kGetServiceMessageMux, &ProxyService::getServiceMessageMux},
                                        });
    // With the server's stop, before its connections go: no deadline or sweep runs beside that.
    servlet.addDrain([service] { service->scheduler_->stop(); });
    // Needs the shared ownership that the service parameter brings; on an unowned object the weak
    // pointer would be empty and the sweep would do nothing.
    service->startSweeps();
}

std::shared_ptr<NetworkMessage> ProxyService::openConnection(const NetworkMessage& request,
                                                             ServletContext& context) {
    const QString sessionId = parameter(request, kSessionIdKey);
    const QString user = userOf(sessionId, context);
    if (user.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    // A sender without an address of its own names the empty text.
    const QString source = parameter(request, kSourceIdKey);
    const QStringList destinations = keylessValues(request);
    // One malformed destination refuses the whole request, before the authority is asked or a
    // relay opened.
    if ((!source.isEmpty() && !isAddress(source)) || !allAddresses(destinations)) {
        return refuse(request, context, kReasonAddress);
    }
    if (!source.isEmpty()) {
        if (const char* refusal = use(source, user, kReasonForeignSource, kReasonReservedSource)) {
            return refuse(request, context, refusal);
        }
    }
    const char* reason = nullptr;
    // Opened last, so a request refused by the checks above leaves no relay behind. A null id
    // means failure, with the reason set through the pointer.
    const QString id = relays_.open(sessionId, user, source, destinations, &reason);
    if (id.isNull()) {
        return refuse(request, context, reason);
    }
    return respond(request, context, {id});
}

std::shared_ptr<NetworkMessage> ProxyService::addReceiver(const NetworkMessage& request, ServletContext& context) {
    const QString sessionId = parameter(request, kSessionIdKey);
    if (!knownSession(sessionId, context)) {
        return refuse(request, context, kReasonSession);
    }
    const QStringList destinations = keylessValues(request);
    if (!allAddresses(destinations)) {
        return refuse(request, context, kReasonAddress);
    }
    // A null reason means the destinations were added; otherwise it is the text sent back.
    if (const char* reason = relays_.add(sessionId, parameter(request, kConnectionIdKey), destinations)) {
        return refuse(request, context, reason);
    }
    return respond(request, context, {latin(kAccepted)});
}

std::shared_ptr<NetworkMessage> ProxyService::sendData(const NetworkMessage& request, ServletContext& context) {
    const QString sessionId = parameter(request, kSessionIdKey);
    const QString user = userOf(sessionId, context);
    if (user.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    // The lookup takes both ids, so the connection id alone is not enough to send.
    const std::optional<RelayTable::Relay> relay = relays_.use(sessionId, parameter(request, kConnectionIdKey));
    if (!relay) {
        return refuse(request, context, RelayTable::kReasonUnknown);
    }
    std::shared_ptr<NetworkMessageXml> message =
        NetworkMessageXml::create(request.getPayloadUtf8WithKey(latin(kContentKey)).value_or(QByteArray()));
    if (!message) {
        return refuse(request, context, kReasonMessage);
    }
    // This also covers a relay without a source: it accepts only messages whose sender id is empty
    // as well.
    if (message->senderId() != relay->source) {
        return refuse(request, context, kReasonSender);
    }
    // Asked at every message: the answer may have changed since the connection was opened (a
    // personal login given to the person the source names, a claim that lapsed).
    if (!relay->source.isEmpty()) {
        if (const char* refusal = use(relay->source, user, kReasonForeignSource, kReasonReservedSource)) {
            return refuse(request, context, refusal);
        }
    }
    const FanOutMessage fanOut(std::move(message));
    // Every copy is measured before the first is queued, so a refusal for size leaves no
    // destination served. The total may equal the cap: if 1 MiB copies fit a frame, 64 of them
    // make exactly 64 MiB and pass, while a 65th refuses them all.
    qint64 total = 0;
    for (const QString& destination : relay->destinations) {
        const qsizetype size = fanOut.sizeFor(destination);
        total += size;
        if (size > qsizetype(BodyFrameReader::kMaxFrameLength) || total > kMaxFanOutBytes) {
            return refuse(request, context, kReasonTooLarge);
        }
    }
    // The copies share the one encoding until each is handed on.
    QList<std::pair<QString, HeldFrame>> messages;
    messages.reserve(relay->destinations.size());
    for (const QString& destination : relay->destinations) {
        messages.append({destination, fanOut.frameFor(destination)});
    }
    int taken = 0;
    int full = 0;
    // Delivered and Kept both count as taken. Outcomes Kept, Full and Dropped give taken 1 and
    // full 1: the request is accepted, though the full one may be logged.
    for (const PollRegistry::Queued queued : receivers_->queueAll(messages)) {
        switch (queued) {
        case PollRegistry::Queued::Delivered:
        case PollRegistry::Queued::Kept:
            ++taken;
            break;
        case PollRegistry::Queued::Full:
            ++full;
            break;
        case PollRegistry::Queued::Dropped:
            break;
        }
    }
    const qsizetype count = relay->destinations.size();
    // The counter is asked only when something was full, and its answer decides whether this
    // occurrence is logged.
    if (full > 0 && heldCapRefusals_.count()) {
        log()->warnMessage(QStringLiteral("%1 of %2 relayed messages refused: the held messages are at their cap")
                               .arg(full)
                               .arg(count),
                           kFunctionSend);
    }
    // A relay with no destinations is accepted, as nothing failed. "Proxy full" needs every
    // destination to be full; Full together with Dropped answers "Not delivered".
    if (taken == 0 && count > 0) {
        // The sender hears that nothing was taken; what one destination took counts as sent.
        return refuse(request, context, full == count ? kReasonFull : kReasonNotDelivered);
    }
    return respond(request, context, {latin(kAccepted)});
}

std::shared_ptr<NetworkMessage> ProxyService::closeConnection(const NetworkMessage& request,
                                                              ServletContext& context) {
    const QString sessionId = parameter(request, kSessionIdKey);
    if (!knownSession(sessionId, context)) {
        return refuse(request, context, kReasonSession);
    }
    if (!relays_.close(sessionId, parameter(request, kConnectionIdKey))) {
        return refuse(request, context, RelayTable::kReasonUnknown);
    }
    return respond(request, context, {latin(kAccepted)});
}

std::shared_ptr<NetworkMessage> ProxyService::startReceiverMux(const NetworkMessage& request,
                                                               ServletContext& context) {
    const QString sessionId = parameter(request, kSessionIdKey);
    const QString user = userOf(sessionId, context);
    if (user.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    const QString address = parameter(request, kSourceIdKey);
    if (!isAddress(address)) {
        return refuse(request, context, kReasonAddress);
    }
    // The decision is kept instead of calling use(), because the registry must also be told
    // whether the address is the user's own.
    const AddressAuthority::Decision decision = addresses_->use(address, user);
    if (const char* reason = refusalFor(decision, PollRegistry::kReasonAddressInUse, kReasonReservedAddress)) {
        log()->debugMessage(QStringLiteral("Receiver refused: %1").arg(latin(reason)), kFunctionReceiver);
        return refuse(request, context, reason);
    }
    // Both flags are on unless the value is exactly "false"; a missing key or "False" leaves them
    // on.
    const bool keepMessages = parameter(request, kKeepMessagesKey) != latin(kFalse);
    const bool forceNewTunnel = parameter(request, kForceNewTunnelKey) != latin(kFalse);
    if (const char* reason = receivers_->startReceiver(sessionId, user, address, keepMessages, forceNewTunnel,
                                                       decision == AddressAuthority::Decision::Own)) {
        log()->debugMessage(QStringLiteral("Receiver refused: %1").arg(latin(reason)), kFunctionReceiver);
        return refuse(request, context, reason);
    }
    // The second value is the receiver key, which the client sends back when it polls or stops the
    // receiver.
    return respond(request, context, {latin(kAccepted), receivers_->keyFor(sessionId)});
}

std::shared_ptr<NetworkMessage> ProxyService::stopReceiverMux(const NetworkMessage& request,
                                                              ServletContext& context) {
    // This one request carries the session id under the connection id's key.
    const QString sessionId = parameter(request, kConnectionIdKey);
    if (!knownSession(sessionId, context)) {
        return refuse(request, context, kReasonSession);
    }
    // The session, the receiver key and the address all go to the registry, which answers null
    // once the receiver is stopped.
    if (const char* reason = receivers_->stopReceiver(sessionId, parameter(request, kReceiverKeyKey),
                                                      parameter(request, kSourceIdKey))) {
        return refuse(request, context, reason);
    }
    return respond(request, context, {latin(kAccepted)});
}

std::shared_ptr<NetworkMessage> ProxyService::getServiceMessageMux(const NetworkMessage& request,
                                                                   ServletContext& context) {
    // A poll is always answered with frames: one bare message could not be cut into them. A session
    // the server no longer takes is said so, for the client to sign in again.
    const QString sessionId = parameter(request, kSessionIdKey);
    // Opened before the session is checked, so that the refusal can travel as a frame too. Both
    // paths return null because the reply goes through the stream.
    const std::shared_ptr<FrameStream> stream = context.openFrameStream();
    if (!knownSession(sessionId, context)) {
        ProxyPoll::refuse(*stream, request.msgID(), latin(kReasonSession), ProxyPoll::kCodeSessionInvalid);
        return nullptr;
    }
    // From here the registry has the stream; the request id goes along because the closing
    // exception frame is built with it.
    receivers_->openPoll(sessionId, parameter(request, kReceiverKeyKey), stream, request.msgID());
    return nullptr;
}

bool ProxyService::queueMessage(const QString& address, std::shared_ptr<NetworkMessage> message) {
    if (!message) {
        return false;
    }
    const QByteArray encoded = message->encode();
    // The size is checked on the encoded bytes, since those are what the frame holds; an empty
    // encoding is refused as well.
    if (!fitsFrame(encoded.size())) {
        return false;
    }
    const PollRegistry::Queued queued = receivers_->queue(address, encoded);
    return queued == PollRegistry::Queued::Delivered || queued == PollRegistry::Queued::Kept;
}

std::vector<bool> ProxyService::queueEncoded(const QList<std::pair<QString, QByteArray>>& messages) {
    QList<std::pair<QString, QByteArray>> taken;
    // Remembers where each accepted message stood in the input, because skipping the oversized
    // ones shifts the positions the registry sees.
    std::vector<size_t> places;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (fitsFrame(messages.at(i).second.size())) {
            taken.append(messages.at(i));
            places.push_back(size_t(i));
        }
    }
    return queuedOf(receivers_->queueAll(taken), places, messages.size());
}

std::vector<bool> ProxyService::queueFanOut(const FanOutMessage& message,
                                            const QList<std::pair<QString, QString>>& copies) {
    QList<std::pair<QString, QString>> taken;
    std::vector<size_t> places;
    for (qsizetype i = 0; i < copies.size(); ++i) {
        // Measured whole only when its bound does not fit: the copies differ only in their ids.
        const auto& [address, messageId] = copies.at(i);
        // The upper bound is tried first, and the exact size is computed only if that bound fails.
        // A copy is left out when both are beyond the frame limit.
        if (fitsFrame(message.maxSizeFor(address, messageId)) ||
            fitsFrame(message.sizeFor(address, messageId))) {
            taken.append(copies.at(i));
            places.push_back(size_t(i));
        }
    }
    return queuedOf(receivers_->queueFanOut(message, taken), places, copies.size());
}

bool ProxyService::fitsFrame(qsizetype size) {
    return size > 0 && size <= qsizetype(BodyFrameReader::kMaxFrameLength);
}

std::vector<bool> ProxyService::queuedOf(const std::vector<PollRegistry::Queued>& outcomes,
                                         const std::vector<size_t>& places, qsizetype count) {
    // Starts with all false, so messages left out before queueing stay false. With count 3, places
    // 0 and 2 and outcomes Kept and Full, the result is true, false, false. It relies on the
    // outcomes having the order of the places and being no more numerous.
    std::vector<bool> queued(size_t(count), false);
    for (size_t j = 0; j < outcomes.size(); ++j) {
        queued[places[j]] = outcomes[j] == PollRegistry::Queued::Delivered || outcomes[j] == PollRegistry::Queued::Kept;
    }
    return queued;
}

const char* ProxyService::use(const QString& address, const QString& user, const char* foreign,
                              const char* reserved) {
    // The caller picks the wording for a foreign or reserved address, so that a sender reads about
    // its source and a receiver about its address. Null means the use is allowed.
    return refusalFor(addresses_->use(address, user), foreign, reserved);
}

const char* ProxyService::refusalFor(AddressAuthority::Decision decision, const char* foreign, const char* reserved) {
    // The order of the four reasons matters: foreign, reserved, invalid address, full.
    return AddressAuthority::refusal(decision, {foreign, reserved, kReasonAddress, kReasonFull});
}

void ProxyService::startSweeps() {
    // A weak pointer, because a strong one in the pending task would have the scheduler keep alive
    // the service that owns it.
    const std::weak_ptr<ProxyService> self = weak_from_this();
    scheduler_->after(options_.sweepInterval, [self] {
        if (auto service = self.lock()) {
            service->sweep();
        }
    });
}

void ProxyService::sweep() {
    // One time is used for all three, so they expire against the same instant.
    const auto now = DeadlineScheduler::Clock::now();
    relays_.expire(now);
    receivers_->expire(now);
    // Runs after the other two: addresses of receivers and relays that have just expired are then
    // no longer in the set passed as in use.
    addresses_->expire(receivers_->addresses().unite(relays_.sources()), now);
    // Armed again only at the end, so sweeps do not overlap and the interval counts from the end
    // of one to the start of the next.
    startSweeps();
}

} // namespace tavmesh::server
