/*
 * Carries messages over a streaming HTTP proxy: short requests make a numbered stream, add its
 * destinations or start a receiver, then one long upload takes outgoing pieces or one long
 * download brings messages in. A start fails while either role is started. sendData hands a piece
 * to the running upload or queues it; sendPending opens the next upload, first making the stream
 * anew if it may be lost. mutex_ guards the shared state and is released before each proxy
 * request, so renewing_ marks a renewal under way, and uploadStream_ against streamsMade_ tells
 * whether an upload belongs to the current stream.
 */
#include "communication/ProxyStManager.h"

#include "communication/CommStatus.h"
#include "communication/StReceiver.h"
#include "communication/StSender.h"
#include "communication/TavConnection.h"
#include "core/NetworkMessageBin.h"
#include "core/SessionRefusal.h"
#include "core/ServletConnection.h"
#include "core/Tavmesh.h"
#include "core/services/AuthenticationManagerBase.h"
#include "platform/runloop/RunLoop.h"

#include <QtEndian>
#include <algorithm>
#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "ProxyStManager";
constexpr auto kSendFunction = "-[ProxyStManager sendData:]";
constexpr auto kReceiverFunction = "-[ProxyStManager startReceiverForConnection:withOptions:andCallback:]";
constexpr auto kSessionLine = "SESSION ID %1";
constexpr auto kPreparingLine = "Preparing to send start receiver data %1";
constexpr auto kChunkLine = "Sending stream chunk with length=%1";
constexpr auto kResponseLine = "Send data response=%1";
constexpr auto kTrue = "true";
constexpr auto kFalse = "false";
// What stands for a session id in a log line.
constexpr auto kMaskedSessionId = "****";
// sendPending hands the whole queue to a new upload in one go, so raising kMaxPendingBytes or
// shrinking the upload's buffer past this ratio stops the build.
static_assert(ProxyStManager::kMaxPendingBytes <= qsizetype(StSender::kBufferSize) * 3 / 4,
              "what waits and the sends of a new upload's first moments fit into its buffer");
// The HTTP status of the proxy's end of an idle upload.
constexpr int kIdleEndStatus = 408;
// The HTTP status of an upload whose session or stream the proxy does not take.
constexpr int kForbiddenStatus = 403;

QString flag(bool value) {
    return QLatin1String(value ? kTrue : kFalse);
}

// The leading decimal digits of the text as a number; none gives 0.
qint64 leadingNumber(const QString& text) {
    // Kept in 64 bits so that a number too large for 32 bits stays recognisable: "4294967296"
    // comes back as that value, which startStream turns down, instead of wrapping to 0. "17 ok"
    // gives 17 and "-5" gives 0.
    qint64 value = 0;
    for (const QChar c : text) {
        // The limit is tested before a digit is added, so the value can pass the 32-bit maximum by
        // one digit at most and the multiplication below cannot overflow.
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || value > std::numeric_limits<qint32>::max()) {
            break;
        }
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// A missing reply and a reply without parameters both read as a null text, so callers need no
// check of their own.
QString firstValue(const std::shared_ptr<NetworkMessageBin>& reply) {
    return reply ? reply->getPayloadWithIndex(0).value_or(QString()) : QString();
}

} // namespace

// The channel is made without a URL because send names the proxy's URL with each request.
ProxyStManager::ProxyStManager()
    : log_(TavLogger::getLogFor(QLatin1String(kClassName))),
      channel_(std::make_unique<ServletConnection>(QString(), QLatin1String(kClassName))) {}

// Defined here, where ServletConnection is a complete type, which the unique_ptr in channel_ needs
// to delete it.
ProxyStManager::~ProxyStManager() = default;

// The atomic increment gives concurrent requests different numbers without taking mutex_.
QString ProxyStManager::newMsgId() {
    return QString::fromLatin1(kRequestIdFormat).arg(reqId_.fetch_add(1));
}

// Gives a null text for an empty address, a missing facade and a login that brought no id. The
// callers test with isNull, so the empty id is turned into a null one at the end. The call may
// wait on the proxy and must not be made with mutex_ held.
QString ProxyStManager::getCurrentSessionId(const QString& address) {
    const auto facade = Tavmesh::instance();
    const auto authentication = facade ? facade->authenticationManager() : nullptr;
    if (!authentication || address.isEmpty()) {
        return {};
    }
    // The streaming proxy is logged in to in the binary form.
    const QString id = authentication->getSessionIDForService(address, std::make_shared<NetworkMessageBin>());
    return id.isEmpty() ? QString() : QString(id);
}

// Each parameter is added as a value with its key, in the order of the list. Each message takes a
// fresh id, so a request made again after a renewed login does not reuse the earlier one.
std::shared_ptr<NetworkMessageBin> ProxyStManager::request(const char* operation, const QString& senderId,
                                                           const QList<QPair<QString, QString>>& params) {
    auto message = std::make_shared<NetworkMessageBin>();
    message->setMsgID(newMsgId());
    message->setMsgType(QLatin1String(kMsgTypeRequest));
    message->setMsgOperation(QLatin1String(operation));
    message->setSenderId(senderId);
    for (const auto& [key, value] : params) {
        message->addPayload(value, key);
    }
    return message;
}

// The request is built by make from the session id it is given, not once beforehand, so that a
// repeat after a refused session carries the new id. The caller's session text is updated through
// the pointer and must be used for whatever follows. Each attempt decodes into a reply of its own,
// and a failed one gives null.
std::shared_ptr<NetworkMessageBin> ProxyStManager::send(const QString& url, QString* session, const MakeRequest& make) {
    return SessionRefusal::sendRenewing(
        url, session,
        [&](const QString& id) -> std::shared_ptr<NetworkMessageBin> {
            auto reply = std::make_shared<NetworkMessageBin>();
            return channel_->sendRequest(make(id), url, reply) ? reply : nullptr;
        },
        std::make_shared<NetworkMessageBin>());
}

// Returns the stream's number, with 0 standing for failure. A missing reply, a text without
// leading digits, zero and anything above the 32-bit maximum all end as 0, so a number that is
// returned is always positive.
qint32 ProxyStManager::startStream(const QString& url, QString* session, const QString& source) {
    const auto reply = send(url, session, [&](const QString& id) {
        return request(kStartSenderSt, QString(""),
                       {{QLatin1String(kSessionIdKey), id}, {QLatin1String(kSourceIdKey), source}});
    });
    const qint64 id = reply ? leadingNumber(firstValue(reply)) : 0;
    if (id <= 0 || id > std::numeric_limits<qint32>::max()) {
        return 0;
    }
    return qint32(id);
}

// The answer is the proxy's own result number; no reply, an exception or a text that is not a
// number becomes kFailure.
int ProxyStManager::addToStream(const std::shared_ptr<ResolvInfo>& destination, const QString& url,
                                QString* session, const QString& source, qint32 stream) {
    const auto reply = send(url, session, [&](const QString& id) {
        return request(kAddReceiverSt, source,
                       {{QLatin1String(kSessionIdKey), id},
                        {QLatin1String(kProxyConnectionIdKey), QString::number(stream)},
                        {QLatin1String(kSourceIdKey), source},
                        {QLatin1String(kDestinationIdKey), destination->tavurlStr()}});
    });
    return resultOf(reply).value_or(CommStatus::kFailure);
}

// Null means that no usable answer came, while a number is the proxy's verdict, which may itself
// be a refusal. Callers have to compare it with kSuccess.
std::optional<int> ProxyStManager::startReceiverAt(const QString& url, QString* session, const QString& source,
                                                   const CommunicationOptions& options) {
    const auto reply = send(url, session, [&](const QString& id) {
        const auto start = request(kStartReceiverSt, source,
                                   {{QLatin1String(kSessionIdKey), id},
                                    {QLatin1String(kSourceIdKey), source},
                                    {QLatin1String(kIsAuthenticatedKey), flag(options.isAuthenticated())},
                                    {QLatin1String(kIsKeepMessagesKey), flag(options.keepMessages())},
                                    {QLatin1String(kIsForceNewTunnelKey), flag(options.forceNewTunnel())}});
        // The line is written from inside the builder, so a request repeated under a renewed
        // session is logged again, with that session's id masked.
        log_->debugMessage(QLatin1String(kPreparingLine)
                               .arg(start->description().replace(id, QLatin1String(kMaskedSessionId))),
                           kReceiverFunction);
        return start;
    });
    return resultOf(reply);
}

QByteArray ProxyStManager::downloadRequest(const QString& session, const QString& source) {
    return request(kGetServiceMessageSt, source,
                   {{QLatin1String(kSessionIdKey), session}, {QLatin1String(kReceiverIdKey), source}})
        ->encode();
}

// Called by the download through the function set in startReceiverForConnection, when its session
// has to be replaced. Returns the encoded request to open the download with again, or null to give
// up, as after terminate.
std::optional<QByteArray> ProxyStManager::renewDownload(const QString& url, const QString& source,
                                                        const std::shared_ptr<CommunicationOptions>& options) {
    QString session;
    {
        std::lock_guard lock(mutex_);
        if (!isReceiverStarted_) {
            return std::nullopt;
        }
        session = downloadSession_;
    }
    session = SessionRefusal::renew(url, session, std::make_shared<NetworkMessageBin>());
    // A new session alone is not enough: the receiver is started under it first, and only then is
    // a download request naming it handed out. startReceiverAt may renew the session once more, so
    // the id kept below is the one it leaves behind.
    if (session.isNull() || startReceiverAt(url, &session, source, *options) != CommStatus::kSuccess) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        downloadSession_ = session;
    }
    return downloadRequest(session, source);
}

// Stricter than leadingNumber, since the whole text must be a number: "12" gives 12, "12 ok" gives
// null. An exception is sorted out first, so that its reason is not read as a result.
std::optional<int> ProxyStManager::resultOf(const std::shared_ptr<NetworkMessageBin>& reply) {
    if (!reply || reply->msgType() == QLatin1String(kMsgTypeException)) {
        return std::nullopt;
    }
    bool number = false;
    const int value = firstValue(reply).toInt(&number, 10);
    return number ? std::optional<int>(value) : std::nullopt;
}

// Makes the stream on the proxy of the first destination and opens no upload yet; that waits for
// the first sendData. The destinations are not added to the stream here: each has to come through
// addMulticastReceiver, which also keeps it for a stream made anew.
int ProxyStManager::startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                             const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                             const std::shared_ptr<CommunicationOptions>& options) {
    (void)options;
    if (isSenderStarted_ || isReceiverStarted_ || destinations.isEmpty() || !destinations.first() || !connection) {
        return CommStatus::kFailure;
    }
    QString url;
    QString source;
    {
        std::lock_guard lock(mutex_);
        sourceId_ = connection->sourceID() ? connection->sourceID()->description() : QString();
        connection_ = connection->copy();
        proxyUrl_ = destinations.first()->proxyAddress();
        proxySender_ = StSender::create();
        url = proxyUrl_;
        source = sourceId_;
    }
    QString session = getCurrentSessionId(url);
    if (url.isEmpty() || session.isNull()) {
        return CommStatus::kFailure;
    }
    // startStream may have renewed the session, so the id kept with the stream below is the one it
    // was really made under. addMulticastReceiver depends on that to tell a refusal from an ended
    // session.
    const qint32 id = startStream(url, &session, source);
    if (id == 0) {
        return CommStatus::kFailure;
    }
    {
        std::lock_guard lock(mutex_);
        proxyConnectionId_ = id;
        streamSession_ = session;
    }
    // Set last, once the stream number and its session are kept, so a failed start leaves the role
    // free for another try.
    isSenderStarted_ = true;
    return CommStatus::kSuccess;
}

// Asks the proxy to add one destination to the running stream. The proxy address, source and
// stream number are copied under the lock and used without it, because the requests may take long.
int ProxyStManager::addMulticastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                                         const std::shared_ptr<TavConnection>& connection,
                                         const std::shared_ptr<CommunicationOptions>& options) {
    (void)connection; // what the start kept counts
    (void)options;
    QString url;
    QString source;
    qint32 stream = 0;
    QString made;
    {
        std::lock_guard lock(mutex_);
        if (!isSenderStarted_ || !connection_) {
            return CommStatus::kFailure;
        }
        url = proxyUrl_;
        source = sourceId_;
        stream = proxyConnectionId_;
        made = streamSession_;
    }
    QString session = getCurrentSessionId(url);
    if (session.isNull() || !destination) {
        return CommStatus::kFailure;
    }
    {
        std::lock_guard lock(mutex_);
        const bool known = std::any_of(destinations_.cbegin(), destinations_.cend(), [&](const auto& kept) {
            return kept->tavurlStr() == destination->tavurlStr();
        });
        // Kept before the proxy has answered, so a stream made anew includes this destination
        // whatever the first answer was. Comparing the address text keeps a destination added
        // twice from being asked for twice at each renewal.
        if (!known) {
            destinations_.append(destination);
        }
    }
    const int result = addToStream(destination, url, &session, source, stream);
    // A failure under the very session that made the stream is the proxy's real answer and goes
    // back as it is. Only when the session has changed since can the failure come from the stream
    // belonging to the old one.
    if (result == CommStatus::kSuccess || session == made) {
        return result;
    }
    // The proxy takes a stream under the session that made it only, and that one ended: the stream
    // is made anew under this one with every destination (the upload running on the old one goes
    // at the next send), and this destination asked again for its own answer.
    if (!remakeStream(url, &session, source)) {
        return CommStatus::kFailure;
    }
    return addToStream(destination, url, &session, source, proxyConnectionId());
}

// Returns the last failure, or kSuccess if there was none: with three destinations of which only
// the second is refused, the third is still added and the second's result is returned. An empty
// list succeeds.
int ProxyStManager::addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                          const std::shared_ptr<TavConnection>& connection,
                                          const std::shared_ptr<CommunicationOptions>& options) {
    // Each destination is tried; a refused one is reported, not hidden behind the others.
    int status = CommStatus::kSuccess;
    for (const auto& destination : destinations) {
        const int result = addMulticastReceiver(destination, connection, options);
        if (result != CommStatus::kSuccess) {
            status = result;
        }
    }
    return status;
}

int ProxyStManager::addUnicastReceiver(const std::shared_ptr<ResolvInfo>&, const std::shared_ptr<TavConnection>&,
                                       const std::shared_ptr<CommunicationOptions>&) {
    return CommStatus::kBadArgument;
}

int ProxyStManager::addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>&,
                                        const std::shared_ptr<TavConnection>&,
                                        const std::shared_ptr<CommunicationOptions>&) {
    return CommStatus::kBadArgument;
}

QByteArray ProxyStManager::sendSyncRequest(const QByteArray&) {
    return {};
}

int ProxyStManager::sendSyncResponse(const QByteArray&, int) {
    return CommStatus::kBadArgument;
}

// Starts the receiver on the proxy and then opens the download that brings its messages. The
// listener is held weakly, so the caller has to keep the callback alive for as long as it wants
// messages.
int ProxyStManager::startReceiverForConnection(const std::shared_ptr<TavConnection>& connection,
                                               const std::shared_ptr<CommunicationOptions>& options,
                                               const std::shared_ptr<MessageCallback>& callback) {
    if (isSenderStarted_ || isReceiverStarted_) {
        return CommStatus::kFailure;
    }
    if (!connection || !callback) {
        return CommStatus::kBadArgument;
    }
    const auto effective = options ? options : std::make_shared<CommunicationOptions>();
    QString url;
    QString source;
    {
        std::lock_guard lock(mutex_);
        receiverListener_ = callback;
        sourceId_ = connection->sourceID() ? connection->sourceID()->description() : QString();
        connOptions_ = effective;
        proxyUrl_ = connection->resolvInfo() ? connection->resolvInfo()->proxyAddress() : QString();
        url = proxyUrl_;
        source = sourceId_;
    }
    QString session = getCurrentSessionId(url);
    if (session.isNull()) {
        return CommStatus::kFailure;
    }
    log_->debugMessage(QString::fromLatin1(kSessionLine).arg(QLatin1String(kMaskedSessionId)), kReceiverFunction);
    const std::optional<int> result = startReceiverAt(url, &session, source, *effective);
    if (!result) {
        return CommStatus::kFailure;
    }
    // Only a started receiver gets a download: any other answer fails the start.
    if (*result != CommStatus::kSuccess) {
        return *result;
    }
    // Set before the download opens, because renewDownload gives up when it finds the receiver not
    // started.
    isReceiverStarted_ = true;
    const QByteArray body = downloadRequest(session, source);
    const auto receiver = StReceiver::create();
    {
        std::lock_guard lock(mutex_);
        proxyReceiver_ = receiver;
        downloadSession_ = session;
    }
    // The renewal function holds the manager weakly, so it does not by itself keep the manager
    // alive; once the manager is gone it returns null, which ends the renewal.
    const std::weak_ptr<ProxyStManager> weak = std::static_pointer_cast<ProxyStManager>(shared_from_this());
    receiver->setSessionRenewal([weak, url, source, effective]() -> std::optional<QByteArray> {
        const auto self = weak.lock();
        return self ? self->renewDownload(url, source, effective) : std::nullopt;
    });
    // The download runs on this thread's loop; the receiver belongs to its connection.
    receiver->startReceive(url, body, std::static_pointer_cast<ProxyStManager>(shared_from_this()));
    return *result;
}

// kSuccess means that the piece was handed to the upload or accepted for the queue, not that the
// proxy took it. It returns kFailure only when neither role is started.
int ProxyStManager::sendData(const QByteArray& data) {
    if (!isSenderStarted_ && !isReceiverStarted_) {
        return CommStatus::kFailure;
    }
    log_->debugMessage(QString::fromLatin1(kChunkLine).arg(data.size()), kSendFunction);
    // The length goes in front as 4 bytes, highest first, so the far side can cut the continuous
    // upload into messages again: 5 bytes of data become a piece of 9 bytes starting with 0, 0, 0,
    // 5.
    QByteArray piece(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), piece.data());
    piece += data;
    std::shared_ptr<StSender> upload;
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        upload = proxySender_;
        // Going straight to the upload is ruled out while a renewal runs, while older pieces wait
        // that this one would overtake, and while the upload belongs to a stream since replaced.
        waiting = renewing_ || !pending_.isEmpty() || uploadStream_ != streamsMade_;
    }
    if (!waiting && upload && upload->isSending()) {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the piece is handed over, so a refusal accounted for straight
            // afterwards finds it among those to be sent again.
            replay_.sent(piece, Clock::now());
        }
        upload->sendChunk(piece);
        log_->debugMessage(QString::fromLatin1(kResponseLine).arg(CommStatus::kSuccess), kSendFunction);
        return CommStatus::kSuccess;
    }
    // After those waiting already, in order; the next upload takes them all.
    {
        std::lock_guard lock(mutex_);
        queuePendingLocked(std::move(piece), Clock::now());
    }
    sendPending();
    return CommStatus::kSuccess;
}

// Empties the queue into the running upload if it belongs to the current stream, and otherwise
// closes the books on the old upload and opens a new one. The lock is dropped and retaken several
// times, so each locked block checks again what may have changed in between.
void ProxyStManager::sendPending() {
    std::shared_ptr<StSender> upload;
    bool current = false;
    QString url;
    QString source;
    {
        std::lock_guard lock(mutex_);
        if (renewing_ || pending_.isEmpty() || (!isSenderStarted_ && !isReceiverStarted_)) {
            return; // a renewal under way sends them when it ends
        }
        upload = proxySender_;
        current = uploadStream_ == streamsMade_;
        url = proxyUrl_;
        source = sourceId_;
    }
    if (upload && !current) {
        // An upload of the stream that was made anew: the proxy may have lost it without its
        // connection noticing yet. The next upload takes the new stream.
        upload->stopSendWithStatus(QLatin1String(kStatusClosed));
    } else if (upload && upload->isSending()) {
        QList<QByteArray> pieces;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            pieces = takePendingLocked(now);
            for (const QByteArray& piece : std::as_const(pieces)) {
                replay_.sent(piece, now);
            }
        }
        for (const QByteArray& piece : pieces) {
            upload->sendChunk(piece);
        }
        return;
    }
    // Read without the lock; accountForEndedLocked then makes sure that proxySender_ is still this
    // upload before it acts on them. Having no upload counts as a normal end.
    const StSender::End end = upload ? upload->endedWith() : StSender::End::Finished;
    const int status = upload ? upload->refusedStatus() : 0;
    bool renew = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        accountForEndedLocked(upload, end, status, now);
        // renewing_ is tested again because another thread may have begun a renewal since the
        // first check. No timer is started here: the queue goes out with the next call after
        // retryAt_, such as the one a later sendData makes.
        if (renewing_ || now < retryAt_) {
            dropExpiredLocked(now); // they wait while the proxy is given time to come back
            return;
        }
        renewing_ = true;
        // Only a sender has a stream to make anew.
        renew = streamStale_ && isSenderStarted_;
    }
    // Sends that come while this waits on the proxy (the main loop is served) wait behind.
    QString session = getCurrentSessionId(url);
    const bool ready = !session.isNull() && (!renew || remakeStream(url, &session, source));
    std::shared_ptr<StSender> fresh;
    QList<QByteArray> pieces;
    qint32 stream = 0;
    {
        std::lock_guard lock(mutex_);
        // Cleared ahead of every return below; left set, it would make each later sendPending stop
        // at its first check and the queue would never go out.
        renewing_ = false;
        const auto now = Clock::now();
        if (!isSenderStarted_ && !isReceiverStarted_) {
            return; // terminated meanwhile
        }
        if (!ready) {
            noteFailureLocked(now);
            dropExpiredLocked(now);
            return;
        }
        fresh = StSender::create();
        proxySender_ = fresh;
        stream = proxyConnectionId_;
        uploadOpenedAt_ = now;
        // Ties the upload to the stream number read under this same lock. A later remakeStream
        // raises streamsMade_, and the difference then marks this upload as outdated.
        uploadStream_ = streamsMade_;
        pieces = takePendingLocked(now);
        replay_.opened(now);
        for (const QByteArray& piece : std::as_const(pieces)) {
            replay_.sent(piece, now);
        }
    }
    // The request naming the session and the stream has to be the first chunk, since it tells the
    // proxy where the pieces behind it belong.
    fresh->startSend(url);
    fresh->sendChunk(request(kSendDataSt, source,
                             {{QLatin1String(kSessionIdKey), session},
                              {QLatin1String(kProxyConnectionIdKey), QString::number(stream)}})
                         ->encode());
    for (const QByteArray& piece : pieces) {
        fresh->sendChunk(piece);
    }
    log_->debugMessage(QString::fromLatin1(kResponseLine).arg(CommStatus::kSuccess), kSendFunction);
}

// Doubles from kFirstRetryDelay with each failure in a row and stops at kMaxRetryDelay: one
// failure waits the first delay, two twice that, three four times. The loop ends once the maximum
// is reached, so a large count neither overflows nor runs long.
std::chrono::milliseconds ProxyStManager::retryDelay(int failures) {
    if (failures <= 0) {
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (int n = 1; n < failures && delay < kMaxRetryDelay; ++n) {
        delay *= 2;
    }
    return std::min(delay, kMaxRetryDelay);
}

void ProxyStManager::noteFailureLocked(Clock::time_point now) {
    // Capped one below the largest int, so that adding one the next time cannot overflow.
    failedUploads_ = std::min(failedUploads_ + 1, std::numeric_limits<int>::max() - 1);
    retryAt_ = now + retryDelay(failedUploads_);
}

// Decides from how an upload ended whether the stream is suspect, which pieces go out again and
// how long to wait. The caller holds mutex_.
void ProxyStManager::accountForEndedLocked(const std::shared_ptr<StSender>& ended, StSender::End end, int status,
                                           Clock::time_point now) {
    // Each ended upload is accounted for once: the next send finds none.
    if (!ended || proxySender_ != ended) {
        return;
    }
    proxySender_.reset();
    if (end == StSender::End::Running) {
        return; // made with the stream, never opened
    }
    // The proxy ends an idle upload with "request timeout": the next one opens at once. And a
    // stream started anew since the upload opened is the one the next upload uses.
    if (end == StSender::End::Finished || (end == StSender::End::Refused && status == kIdleEndStatus) ||
        uploadStream_ != streamsMade_) {
        failedUploads_ = 0;
        return;
    }
    // Refused (forbidden, not found) or broken: the proxy may not know the stream any more. What a
    // refused upload carried in its first moments never reached anyone: it goes on the next one.
    streamStale_ = true;
    // Only a refused upload gives its pieces back; those of one that broke may have arrived
    // already and would come twice.
    if (end == StSender::End::Refused) {
        QList<QByteArray> refused = replay_.takeRefused(now);
        // Said before what waits, so no later than it for the expiry, which looks at the front.
        const Clock::time_point queuedAt = pending_.isEmpty() ? now : std::min(now, pending_.first().queuedAt);
        // Walks backwards because each piece is put at the front: refused a and b before a waiting
        // c give b, c and then a, b, c. The size is read from the queue, as the piece has been
        // moved there.
        for (qsizetype i = refused.size() - 1; i >= 0; --i) {
            pending_.prepend(Pending{queuedAt, std::move(refused[i])});
            pendingBytes_ += pending_.first().piece.size();
        }
        // Over the limit the oldest go first, which here means the pieces just put back.
        while (pendingBytes_ > kMaxPendingBytes && !pending_.isEmpty()) {
            pendingBytes_ -= pending_.first().piece.size();
            pending_.removeFirst();
        }
    }
    // The age counts from when sendPending made the upload, so one that worked for long and then
    // broke is not treated as a failure in a row.
    if (now - uploadOpenedAt_ >= kWorkingUploadAge) {
        // It worked a while: the first try comes at once.
        failedUploads_ = 0;
        retryAt_ = now;
    } else {
        noteFailureLocked(now);
        if (end == StSender::End::Refused && status == kForbiddenStatus && failedUploads_ == 1) {
            // The proxy is there and refused the session or the stream (expired, or lost in a
            // restart), which the stream made anew under a new login mends: the first try comes at
            // once, so the talk that waits behind it is not held back. A refusal again waits.
            retryAt_ = now;
        }
    }
}

// Makes a new stream and adds every kept destination to it. Raising streamsMade_ retires the
// upload running on the old stream. True means that the stream exists; a destination the proxy
// refuses does not undo it.
bool ProxyStManager::remakeStream(const QString& url, QString* session, const QString& source) {
    const qint32 id = startStream(url, session, source);
    if (id == 0) {
        return false;
    }
    QList<std::shared_ptr<ResolvInfo>> destinations;
    {
        std::lock_guard lock(mutex_);
        proxyConnectionId_ = id;
        streamSession_ = *session;
        ++streamsMade_;
        streamStale_ = false;
        destinations = destinations_;
    }
    for (const auto& destination : destinations) {
        (void)addToStream(destination, url, session, source, id);
    }
    return true;
}

// Only marks the stream. A running upload goes on, and the stream is made anew by renewStream or
// when sendPending next has to open an upload.
void ProxyStManager::streamMayBeLost() {
    std::lock_guard lock(mutex_);
    if (isSenderStarted_) {
        streamStale_ = true;
    }
}

// Makes a suspect stream anew at once, without waiting out the retry delay, and then has the queue
// sent. A stream that is not marked, or one being renewed elsewhere, is left alone and counts as
// success.
int ProxyStManager::renewStream() {
    QString url;
    QString source;
    bool renew = false;
    {
        std::lock_guard lock(mutex_);
        if (!isSenderStarted_) {
            return CommStatus::kFailure;
        }
        // The proxy is back: nothing more waits for it.
        failedUploads_ = 0;
        // The clock's zero point lies before any current time, so the wait in sendPending is over.
        retryAt_ = Clock::time_point{};
        renew = streamStale_ && !renewing_;
        // Keeps the mark of a renewal already running elsewhere; further down it is cleared only
        // if this call set it.
        renewing_ = renewing_ || renew;
        url = proxyUrl_;
        source = sourceId_;
    }
    bool made = true;
    if (renew) {
        QString session = getCurrentSessionId(url);
        made = !session.isNull() && remakeStream(url, &session, source);
    }
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        if (renew) {
            renewing_ = false;
            if (!made) {
                noteFailureLocked(Clock::now());
            }
        }
        waiting = !pending_.isEmpty();
    }
    if (waiting) {
        // Uploads open on the main thread, whose loop serves them.
        std::weak_ptr<ProxyStManager> weak = std::static_pointer_cast<ProxyStManager>(shared_from_this());
        platform::performOnMainThread([weak] {
            if (const auto self = weak.lock()) {
                self->sendPending();
            }
        });
    }
    return made ? CommStatus::kSuccess : CommStatus::kFailure;
}

// Expired pieces go first, then the oldest until the rest fits into kMaxPendingBytes. A piece
// larger than the limit by itself therefore empties the queue, itself included.
void ProxyStManager::queuePendingLocked(QByteArray piece, Clock::time_point now) {
    dropExpiredLocked(now);
    pendingBytes_ += piece.size();
    pending_.append(Pending{now, std::move(piece)});
    while (pendingBytes_ > kMaxPendingBytes && !pending_.isEmpty()) {
        pendingBytes_ -= pending_.first().piece.size();
        pending_.removeFirst();
    }
}

void ProxyStManager::dropExpiredLocked(Clock::time_point now) {
    // Stopping at the first piece still in time is enough because the queue runs from oldest to
    // newest. A piece that has waited exactly kPendingWait stays.
    while (!pending_.isEmpty() && now - pending_.first().queuedAt > kPendingWait) {
        pendingBytes_ -= pending_.first().piece.size();
        pending_.removeFirst();
    }
}

// Takes everything still in time in sending order and leaves the queue empty with its byte count
// at 0; the two must change together. The caller has to send what it gets, as nothing else holds
// it now.
QList<QByteArray> ProxyStManager::takePendingLocked(Clock::time_point now) {
    dropExpiredLocked(now);
    QList<QByteArray> pieces;
    pieces.reserve(pending_.size());
    for (Pending& waiting : pending_) {
        pieces.append(std::move(waiting.piece));
    }
    pending_.clear();
    pendingBytes_ = 0;
    return pieces;
}

// The flags fall first, so a renewal waiting on the proxy finds both roles ended when it returns
// and opens no upload. Calling it again finds nothing left to stop and succeeds too.
int ProxyStManager::terminate() {
    isSenderStarted_ = false;
    isReceiverStarted_ = false;
    std::shared_ptr<StSender> upload;
    std::shared_ptr<StReceiver> download;
    {
        std::lock_guard lock(mutex_);
        // Both are taken out under the lock but stopped after it is released, so that a status
        // reported back through newStatus can take mutex_.
        upload = std::move(proxySender_);
        download = proxyReceiver_.lock();
        proxyReceiver_.reset();
        receiverListener_.reset();
        pending_.clear();
        pendingBytes_ = 0;
    }
    // No request tells the proxy that the stream ends.
    if (upload) {
        upload->stopSendWithStatus(QLatin1String(kStatusClosed));
    }
    if (download) {
        download->stopReceiveWithStatus(QLatin1String(kStatusClosed));
    }
    return CommStatus::kSuccess;
}

// The listener is called without the lock, so it may call back into this object. True is returned
// even when the listener is gone.
bool ProxyStManager::newStatus(std::optional<int> status) {
    std::shared_ptr<MessageCallback> listener;
    {
        std::lock_guard lock(mutex_);
        listener = receiverListener_.lock();
    }
    if (listener) {
        listener->newStatus(status, shared_from_this());
    }
    return true;
}

bool ProxyStManager::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    std::shared_ptr<MessageCallback> listener;
    {
        std::lock_guard lock(mutex_);
        listener = receiverListener_.lock();
    }
    if (listener) {
        listener->receivedMessage(data);
    }
    return true;
}

qint32 ProxyStManager::proxyConnectionId() const {
    std::lock_guard lock(mutex_);
    return proxyConnectionId_;
}

QString ProxyStManager::proxyUrl() const {
    std::lock_guard lock(mutex_);
    return proxyUrl_;
}

std::shared_ptr<StSender> ProxyStManager::proxySender() const {
    std::lock_guard lock(mutex_);
    return proxySender_;
}

std::shared_ptr<StReceiver> ProxyStManager::proxyReceiver() const {
    std::lock_guard lock(mutex_);
    // Null once the download has ended and been released, since only a weak reference is kept
    // here.
    return proxyReceiver_.lock();
}

} // namespace tavmesh
