/*
 * Answers the five streaming requests and keeps the routing data in step with the open
 * connections. A request is checked in a fixed order, session first, then the stream or address,
 * then the address authority where it has a say, and state is changed only after that. The route
 * store remembers who opened which stream or receiver, while the relay holds the live uploads and
 * downloads. Failed checks come back as exception messages, except for uploads, which are refused
 * by HTTP status. A thread started in the constructor sweeps both until stop() ends it.
 */
#include "server/streaming/StreamingService.h"

#include "core/NetworkMessage.h"
#include "core/TAVURL.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"

#include <pthread.h>

namespace tavmesh::server {

namespace {

// Linux limits a thread name to 15 characters and its terminator; this one has 14. A longer name
// makes pthread_setname_np fail, and the thread would keep its inherited name.
constexpr const char* kSweeperName = "stream sweeper";
constexpr const char* kFunctionStartSender = "-[StreamingService startSender]";
constexpr const char* kFunctionSendData = "-[StreamingService sendData]";

QString keyed(const NetworkMessage& request, const char* key) {
    return MessageValues::forKey(request, QString::fromLatin1(key));
}

// The length is tested before the text is parsed, so an oversized value never reaches the parser:
// 1024 characters still pass, 1025 do not.
bool isAddress(const QString& text) {
    if (text.isEmpty() || text.size() > StreamingService::kMaxAddressLength) {
        return false;
    }
    const std::shared_ptr<TAVURL> address = TAVURL::create(text);
    return address && address->isValidTavurl();
}

std::shared_ptr<NetworkMessage> refuse(const NetworkMessage& request, ServletContext& context,
                                       const char* reason) {
    return MessageReplies::exception(request, context.form(), QString::fromLatin1(reason));
}

// The session id of the request and its user when this server handed it out; nulls otherwise.
std::pair<QString, QString> sessionOf(const NetworkMessage& request, ServletContext& context) {
    const QString sessionId = keyed(request, StreamingService::kSessionIdKey);
    // An empty id is turned into nulls here because the callers test isNull(), which an empty but
    // non-null string would slip past.
    if (sessionId.isEmpty()) {
        return {};
    }
    const std::optional<QString> user = context.sessionUser(sessionId);
    if (!user) {
        return {};
    }
    return {sessionId, *user};
}

// Null means success, so callers can test and refuse in one if statement. The switch has no
// default label, which lets the compiler warn when an outcome is added; the last return serves
// values outside the enumeration.
const char* reasonFor(StreamRouteStore::Outcome outcome) {
    switch (outcome) {
    case StreamRouteStore::Outcome::Done:
        return nullptr;
    case StreamRouteStore::Outcome::Full:
        return StreamingService::kReasonFull;
    case StreamRouteStore::Outcome::UserQuota:
        return StreamingService::kReasonQuota;
    }
    return StreamingService::kReasonFull;
}

// The stream named by "proxyConnectionId" when the request's session opened it.
std::optional<StreamRouteStore::Stream> streamOf(const NetworkMessage& request, const QString& sessionId,
                                                 StreamRouteStore& routes) {
    bool numeric = false;
    const qint32 id = keyed(request, StreamingService::kProxyConnectionIdKey).toInt(&numeric);
    // Text such as "12x" and numbers beyond 32 bits, such as "2147483648", leave numeric false;
    // "0" and "-5" parse but are no stream ids.
    if (!numeric || id <= 0) {
        return std::nullopt;
    }
    std::optional<StreamRouteStore::Stream> stream = routes.stream(id);
    // A stream of another session gives the same result as an unknown id, so the client can't tell
    // the two apart.
    if (!stream || stream->sessionId != sessionId) {
        return std::nullopt;
    }
    return stream;
}

} // namespace

// The relay's settings are filled by position, so their order must match the fields of
// StreamRelay::Settings; swapping two intervals would still compile.
StreamingService::StreamingService(std::shared_ptr<StreamRouteStore> routes, Settings settings,
                                   std::shared_ptr<AddressAuthority> addresses)
    : LoggableObject(QStringLiteral("StreamingService")), routes_(std::move(routes)),
      addresses_(addresses ? std::move(addresses) : std::make_shared<AddressAuthority>()), settings_(settings),
      relay_(std::make_shared<StreamRelay>(StreamRelay::Settings{settings.renewalInterval, settings.uploadIdleTimeout,
                                                                 settings.headOnlyTimeout, settings.maxUploadsPerUser,
                                                                 settings.maxQueuedFrames})) {
    // Started in the body, when every member the loop uses has been built. The thread holds a bare
    // pointer and does not keep the service alive, which is why the destructor calls stop().
    sweeper_ = std::thread([this] {
        pthread_setname_np(pthread_self(), kSweeperName);
        sweeperLoop();
    });
}

StreamingService::~StreamingService() {
    stop();
}

void StreamingService::install(const std::shared_ptr<StreamingService>& service, OperationServlet& servlet) {
    using Operation = std::shared_ptr<NetworkMessage> (StreamingService::*)(const NetworkMessage&, ServletContext&);
    // One member pointer type serves the whole table, so a new operation needs the same signature
    // and one more row here.
    const std::pair<const char*, Operation> operations[] = {
        {kStartSenderSt, &StreamingService::startSender},   {kAddReceiverSt, &StreamingService::addReceiver},
        {kStartReceiverSt, &StreamingService::startReceiver}, {kGetServiceMessageSt, &StreamingService::getServiceMessage},
        {kSendDataSt, &StreamingService::sendData},
    };
    for (const auto& [name, operation] : operations) {
        servlet.registerOperation(QString::fromLatin1(name),
                                  [service, operation](const NetworkMessage& request, ServletContext& context) {
                                      return ((*service).*operation)(request, context);
                                  });
    }
    // sendData reads the frames behind the head message itself, through readBodyFrames, so it has
    // to run while the body is still arriving.
    servlet.setStreamsRequestBody(true);
}

std::shared_ptr<NetworkMessage> StreamingService::startSender(const NetworkMessage& request,
                                                              ServletContext& context) {
    const auto [sessionId, user] = sessionOf(request, context);
    if (sessionId.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    const QString source = keyed(request, kSourceIdKey);
    if (!isAddress(source)) {
        return refuse(request, context, kReasonAddress);
    }
    // Asked before the stream is created, so a refused source leaves no entry in the route store.
    if (const char* reason = use(source, user, kReasonForeignSource, kReasonReservedSource)) {
        return refuse(request, context, reason);
    }
    const StreamRouteStore::Created created = routes_->createStream(sessionId, user, source);
    if (const char* reason = reasonFor(created.outcome)) {
        // Only a full store is logged as a warning, as it affects all users; a reached quota
        // concerns one user, who is told in the answer.
        if (created.outcome == StreamRouteStore::Outcome::Full) {
            log()->warnMessage(QStringLiteral("No room for another stream"), kFunctionStartSender);
        }
        return refuse(request, context, reason);
    }
    // The id travels as decimal text: stream 17 is answered as "17", and streamOf() parses it back
    // from the later requests.
    return MessageReplies::response(request, context.form(), {QString::number(created.id)});
}

std::shared_ptr<NetworkMessage> StreamingService::addReceiver(const NetworkMessage& request,
                                                              ServletContext& context) {
    const QString sessionId = sessionOf(request, context).first;
    if (sessionId.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    const std::optional<StreamRouteStore::Stream> stream = streamOf(request, sessionId, *routes_);
    // The request has to name the stream's own source besides its id; a mismatch is answered like
    // an unknown stream.
    if (!stream || keyed(request, kSourceIdKey) != stream->sourceId) {
        return refuse(request, context, kReasonStream);
    }
    const QString destination = keyed(request, kDestinationIdKey);
    // Only the form of the destination is checked here. Whether a user may receive at it is
    // decided when that user starts the receiver.
    if (!isAddress(destination)) {
        return refuse(request, context, kReasonAddress);
    }
    switch (routes_->addDestination(stream->id, destination)) {
    case StreamRouteStore::AddResult::Added:
        // The store is changed first and its whole list read back, since the relay replaces an
        // upload's destinations instead of adding to them. Later uploads take the list from the
        // store when they open.
        relay_->setDestinations(stream->id, routes_->destinations(stream->id));
        break;
    // Adding a destination twice is answered like the first time, and the relay needs no update.
    case StreamRouteStore::AddResult::AlreadyThere:
        break;
    // The stream was found above but can be forgotten by the sweeper before this call.
    case StreamRouteStore::AddResult::NoStream:
        return refuse(request, context, kReasonStream);
    case StreamRouteStore::AddResult::Full:
        return refuse(request, context, kReasonTooManyDestinations);
    case StreamRouteStore::AddResult::NoRoom:
        return refuse(request, context, kReasonFull);
    }
    return MessageReplies::response(request, context.form(), {QString::fromLatin1(kDone)});
}

std::shared_ptr<NetworkMessage> StreamingService::startReceiver(const NetworkMessage& request,
                                                                ServletContext& context) {
    const auto [sessionId, user] = sessionOf(request, context);
    if (sessionId.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    const QString address = keyed(request, kSourceIdKey);
    if (!isAddress(address)) {
        return refuse(request, context, kReasonAddress);
    }
    if (const char* reason = use(address, user, kReasonAddressInUse, kReasonReservedAddress)) {
        return refuse(request, context, reason);
    }
    // The claim ties the address to this session. If the user starts it again from another
    // session, downloads asked for by the earlier one are refused with kReasonReceiver.
    if (const char* reason = reasonFor(routes_->claimReceiver(address, sessionId, user))) {
        return refuse(request, context, reason);
    }
    return MessageReplies::response(request, context.form(), {QString::fromLatin1(kDone)});
}

std::shared_ptr<NetworkMessage> StreamingService::getServiceMessage(const NetworkMessage& request,
                                                                    ServletContext& context) {
    // A refusal is one message, not a stream of frames: the client's download fails on it.
    const auto [sessionId, user] = sessionOf(request, context);
    if (sessionId.isNull()) {
        return refuse(request, context, kReasonSession);
    }
    const QString address = keyed(request, kReceiverIdKey);
    if (!isAddress(address)) {
        return refuse(request, context, kReasonAddress);
    }
    const std::optional<QString> owner = routes_->receiverSession(address);
    if (!owner || *owner != sessionId) {
        return refuse(request, context, kReasonReceiver);
    }
    // Asked again at every download: the answer may have changed since the receiver was started.
    if (const char* reason = use(address, user, kReasonAddressInUse, kReasonReservedAddress)) {
        return refuse(request, context, reason);
    }
    // Binary, whatever the request's form: the frames of a download are binary messages.
    std::shared_ptr<NetworkMessage> renewal =
        MessageReplies::exception(request, MessageForm::Binary, QString::fromLatin1(kReasonRenew));
    // Encoded before the frame stream is opened, so that a failure can still be answered with an
    // ordinary message.
    const std::optional<QByteArray> renewalFrame = MessageCodec::encode(*renewal);
    if (!renewalFrame) {
        return refuse(request, context, kReasonRequest);
    }
    relay_->attachDownload(address, context.openFrameStream(), *renewalFrame);
    // Null tells the caller there is no message to send: the reply now belongs to the frame
    // stream.
    return nullptr;
}

// Takes over the reply before any check, so every path returns null and answers through it:
// refusals at once with a status, an accepted upload when the relay ends it.
std::shared_ptr<NetworkMessage> StreamingService::sendData(const NetworkMessage& request,
                                                           ServletContext& context) {
    // An upload reads only the status of its answer.
    std::shared_ptr<DeferredReply> reply = context.defer();
    const QString sessionId = sessionOf(request, context).first;
    const std::optional<StreamRouteStore::Stream> stream =
        sessionId.isNull() ? std::nullopt : streamOf(request, sessionId, *routes_);
    // Asked at every upload: the answer may have changed since the stream was opened (a personal
    // login given to the person the source names, a claim that lapsed).
    const char* refusal = stream ? use(stream->sourceId, stream->user, kReasonForeignSource, kReasonReservedSource)
                                 : nullptr;
    if (!stream || refusal) {
        // The log names the first check that failed; the client sees the same status for all of
        // them.
        log()->debugMessage(QStringLiteral("Upload refused: %1")
                                .arg(QLatin1String(sessionId.isNull() ? kReasonSession
                                                   : stream           ? refusal
                                                                      : kReasonStream)),
                            kFunctionSendData);
        reply->refuse(kRefusedUploadStatus);
        return nullptr;
    }
    // Built now, while the request and its context are at hand, and kept by the upload until it
    // ends.
    std::shared_ptr<NetworkMessage> answer =
        MessageReplies::response(request, context.form(), {QString::fromLatin1(kDone)});
    std::shared_ptr<StreamRelay::Upload> upload = relay_->openUpload(
        stream->id, stream->user, stream->sourceId, routes_->destinations(stream->id), reply, answer);
    // Null means the user's quota is used up. No upload exists then, so the reply has to be
    // refused here.
    if (!upload) {
        log()->debugMessage(QStringLiteral("Upload refused: %1").arg(QLatin1String(kReasonQuota)), kFunctionSendData);
        reply->refuse(kBusyUploadStatus);
        return nullptr;
    }
    // The relay, not the service: a frame takes no reference that every upload's thread shares.
    const bool reading = context.readBodyFrames(
        [relay = relay_, upload](const QByteArray& frame) { relay->relay(*upload, frame); },
        [relay = relay_, upload](bool clean) {
            (void)clean; // the answer is only read for its status
            relay->endUpload(upload);
        });
    // No body will be read, so the upload is ended here. Otherwise it would stay open and count
    // against the user's quota until the head-only timeout, 15 seconds by default.
    if (!reading) {
        log()->debugMessage(QStringLiteral("Upload of stream %1 ended with its head").arg(stream->id),
                            kFunctionSendData);
        relay_->endUpload(upload);
    }
    return nullptr;
}

void StreamingService::sweep() {
    const auto now = StreamRelay::Clock::now();
    // Goes first, so that connections ended for idleness no longer count as in use below.
    relay_->sweep(now);
    // What is in use counts as used now.
    QSet<QString> inUse;
    for (const qint32 id : relay_->streamsInUse()) {
        if (const std::optional<StreamRouteStore::Stream> stream = routes_->stream(id)) {
            inUse.insert(stream->sourceId);
        }
    }
    // The lookup is made for its effect of marking the receiver as used, so its result is dropped;
    // without it a receiver with a long-lived download would be forgotten.
    for (const QString& address : relay_->receiversInUse()) {
        (void)routes_->receiverSession(address);
        inUse.insert(address);
    }
    // With the default of 30 minutes, a pass at 12:00 forgets what was last used before 11:30.
    routes_->forgetUnusedSince(now - settings_.unusedLifetime);
    addresses_->expire(inUse, now);
}

// The reasons are passed by position: foreign, reserved, malformed, full. The first two come from
// the caller because a source and a receiver address are refused in different words.
const char* StreamingService::use(const QString& address, const QString& user, const char* foreign,
                                  const char* reserved) {
    return AddressAuthority::refusal(addresses_->use(address, user),
                                     {foreign, reserved, kReasonAddress, kReasonFull});
}

void StreamingService::sweeperLoop() {
    std::unique_lock lock(sweeperMutex_);
    while (!stopping_) {
        // Returns true only when stopping; a timeout or a spurious wake-up can't end the loop. The
        // period runs from the end of one sweep to the start of the next.
        if (sweeperWake_.wait_for(lock, settings_.sweepPeriod, [this] { return stopping_; })) {
            break;
        }
        // Released during the sweep, so stop() can set its flag without waiting for the pass to
        // finish.
        lock.unlock();
        sweep();
        lock.lock();
    }
}

void StreamingService::stop() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the sweeper's
        // test of it and its wait, which would delay the stop by a whole period.
        std::lock_guard lock(sweeperMutex_);
        stopping_ = true;
    }
    sweeperWake_.notify_all();
    // False once the thread was joined or detached, so the destructor can call stop() again after
    // an explicit call.
    if (sweeper_.joinable()) {
        // A thread can't join itself; std::thread throws on the attempt.
        if (sweeper_.get_id() == std::this_thread::get_id()) {
            sweeper_.detach();
        } else {
            sweeper_.join();
        }
    }
    // Comes after the join, so in the usual case no sweep is running while the connections are
    // closed.
    relay_->closeAll();
}

} // namespace tavmesh::server
