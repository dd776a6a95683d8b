/*
 * Sends one user-content file by strict request and reply: an offer, then one block at a time from
 * the block the receiver names, then a finish or a cancellation. sendFile runs the whole exchange
 * on the caller's thread and returns when it is over; pausing, resuming and cancelling act from
 * other threads through the session's status, which the block loop reads before each block.
 * statusMutex_ guards that status, the flags of the transfer and the request function, and is held
 * during neither a request nor a listener call. Listener calls run on the main thread when there
 * is a main loop, and a sending thread with a run loop waits for each.
 */
#include "exchange/ExchangeSender.h"

#include "communication/TavSender.h"
#include "core/FileManager.h"
#include "exchange/ExchangeMessages.h"
#include "exchange/MetadataList.h"
#include "platform/runloop/RunLoop.h"

#include <atomic>
#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "ExchangeSender";
constexpr auto kSendFileFunction = "-[ExchangeSender sendFile:withMetadata:]";
constexpr auto kNegotiateFunction = "-[ExchangeSender(private) negotiateWithMetadata:]";
constexpr auto kSendLoopFunction = "-[ExchangeSender(private) sendFileFromBlock:]";

// Travels with a listener call posted to the main thread and ends the sending thread's wait when the
// call has run, or when it is dropped unrun (the main loop ended first).
class CallGuard {
public:
    CallGuard(std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<platform::RunLoop> waiter)
        : done_(std::move(done)), waiter_(std::move(waiter)) {}
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() { fire(); }
    void fire() {
        // Only the first fire() wakes the waiter, so the destructor does nothing more after a call
        // that ran. The flag is set before the wake-up, so the woken loop finds its condition
        // true.
        if (!done_->exchange(true) && waiter_) {
            waiter_->wakeUp();
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::shared_ptr<platform::RunLoop> waiter_;
};

} // namespace

ExchangeSender::ExchangeSender(const std::shared_ptr<TAVURL>& sender, const std::shared_ptr<TAVURL>& receiver,
                               const std::shared_ptr<ExchangeSenderListener>& listener)
    : LoggableObject(QLatin1String(kClassName)), currentSession_(std::make_shared<ExchangeSessionMutable>()),
      listener_(listener) {
    currentSession_->setSender(sender);
    currentSession_->setReceiver(receiver);
}

std::shared_ptr<ExchangeSenderListener> ExchangeSender::listener() const {
    std::lock_guard lock(listenerMutex_);
    // Empty once the listener's owners have let it go, since this object does not keep it alive;
    // call() then skips the notification.
    return listener_.lock();
}

void ExchangeSender::setListener(const std::shared_ptr<ExchangeSenderListener>& listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = listener;
}

std::shared_ptr<TavSender> ExchangeSender::senderID() const {
    std::lock_guard lock(statusMutex_);
    return senderID_;
}

void ExchangeSender::setSenderID(const std::shared_ptr<TavSender>& senderID) {
    std::lock_guard lock(statusMutex_);
    senderID_ = senderID;
    // Replaces a function set through setRequestFunction. The closure holds its own reference, so
    // a request under way keeps its sender alive when another is set meanwhile.
    request_ = [senderID](const QByteArray& bytes) -> std::optional<QByteArray> {
        if (!senderID) {
            return std::nullopt;
        }
        QByteArray reply = senderID->sendRequestResponseData(bytes);
        // A null array stands for no reply; one that is empty but not null is passed on for the
        // message reader to judge.
        return reply.isNull() ? std::nullopt : std::optional<QByteArray>(std::move(reply));
    };
}

bool ExchangeSender::terminateSender() {
    const auto sender = senderID();
    // stopSender runs on a copy of the pointer, outside statusMutex_. Its 0 means success, and
    // having no sender gives false.
    return sender && sender->stopSender() == 0;
}

// Nothing to do here: replies are taken from the return value of request().
void ExchangeSender::senderReceivedMessageResponse(const std::shared_ptr<TavSender>&, int, const QString&,
                                                   const QByteArray&) {}

void ExchangeSender::setRequestFunction(RequestFunction request) {
    std::lock_guard lock(statusMutex_);
    request_ = std::move(request);
}

bool ExchangeSender::sendFile(const QString& path) {
    return sendFile(path, nullptr);
}

bool ExchangeSender::sendFile(const QString& path, const std::shared_ptr<MetadataList>& metadata) {
    const auto files = FileManager::instance();
    if (!files || !files->existsUserContent(path) || files->isDirectoryUserContent(path)) {
        log()->errorMessage(QStringLiteral("Could not find file %1").arg(path), kSendFileFunction);
        return false;
    }
    {
        // One transfer at a time.
        std::lock_guard lock(statusMutex_);
        // Once sending_ is set, every way out must pass through endTransfer(), or all later calls
        // are turned away here.
        if (sending_) {
            return false;
        }
        sending_ = true;
        ended_ = false;
        currentSession_->setCurrentStatus(ExchangeStatusNew);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qint64 size = files->getFileSizeUserContent(path);
    const qint64 blocks = ExchangeSession::blockCountFor(size);
    // For "docs/a.txt" the name is "a.txt" and the path "docs/". Without a slash the index is -1,
    // so mid(0) takes the whole text and the path is empty.
    currentSession_->setLocalFileName(path.mid(slash + 1));
    currentSession_->setFileSize(size);
    currentSession_->setModificationDate(files->getModifiedTimestampUserContent(path));
    currentSession_->setLocalPath(slash < 0 ? QStringLiteral("") : path.left(slash + 1));
    if (metadata) {
        currentSession_->setMetadata(metadata);
    }
    currentSession_->setTotalBlocks(qint32(std::min<qint64>(blocks, std::numeric_limits<qint32>::max())));
    // No block is acknowledged yet. When a transfer resumes at, say, block 7, this stays -1 until
    // block 7 is acknowledged.
    currentSession_->setLastBlock(-1);

    // The clamp above only keeps the cast in range: a file with more blocks than a qint32 can
    // number is never offered, and the listener hears nothing of it.
    const qint32 first = blocks > std::numeric_limits<qint32>::max() ? -1 : negotiateWithMetadata(metadata);
    if (first < 0) {
        endTransfer();
        return false;
    }
    // The result is not passed on: true from sendFile means that the offer was accepted, and how
    // the transfer ended is told to the listener alone.
    sendFileFromBlock(first);
    endTransfer();
    return true;
}

// Returns the first block to send, or -1 when there is nothing to go on with. Reply parameters
// count from 1: the answer, the session identifier, the first block. A missing reply and a refusal
// are reported to the listener; an unreadable or malformed reply ends the offer without a call.
qint32 ExchangeSender::negotiateWithMetadata(const std::shared_ptr<MetadataList>& metadata) {
    const auto reply = request(
        ExchangeMessages::offer(currentSession_->localFileName(), currentSession_->fileSize(),
                                currentSession_->modificationDate(), metadata ? metadata->xml() : QString()));
    if (!reply) {
        call(&ExchangeSenderListener::exchangeSndAborted);
        return -1;
    }
    const auto message = ExchangeMessages::read(*reply);
    if (!message) {
        return -1;
    }
    log()->debugMessage(QStringLiteral("TransferRequest response received %1").arg(message->description()),
                        kNegotiateFunction);
    const QString answer = ExchangeMessages::parameter(*message, 1);
    if (answer == QLatin1String(ExchangeMessages::kRefuse)) {
        call(&ExchangeSenderListener::exchangeRefused);
        return -1;
    }
    const qint32 first = ExchangeMessages::leadingInt32(ExchangeMessages::parameter(*message, 3));
    if (answer != QLatin1String(ExchangeMessages::kAccept) || message->getParameterCount() < 3 || first < 0) {
        return -1;
    }
    {
        // The status is tested and set under one lock, so cancelExchange() cannot come in between
        // and have its status overwritten.
        std::lock_guard lock(statusMutex_);
        currentSession_->setSessionID(ExchangeMessages::parameter(*message, 2));
        // A cancellation made during the offer stands: the loop sends it before any block.
        if (currentSession_->currentStatus() != ExchangeStatusCancelled) {
            currentSession_->setCurrentStatus(ExchangeStatusTransferring);
        }
    }
    call(&ExchangeSenderListener::exchangeAccepted);
    return first;
}

bool ExchangeSender::sendFileFromBlock(qint32 block) {
    const auto files = FileManager::instance();
    const QString path = currentSession_->localPath() + QLatin1Char('/') + currentSession_->localFileName();
    const qint64 size = currentSession_->fileSize();
    bool failed = false;
    // The offset is computed once from the starting block and then advances by the bytes sent, in
    // step with the block number. If nothing is left, as with an empty file, the body never runs
    // and the finish follows directly.
    for (qint64 offset = ExchangeSession::offsetOfBlock(block); offset < size; ++block) {
        if (waitWhilePaused() == ExchangeStatusCancelled) {
            // An acknowledged cancellation ends here as interrupted, without a finish. One that
            // the receiver does not confirm is reported as aborted instead.
            if (sendCancelExchangeMessage()) {
                call(&ExchangeSenderListener::exchangeSndInterrupted);
                return false;
            }
            failed = true;
            break;
        }
        // Exactly the block's bytes, or the file changed under the transfer.
        const qint32 length = qint32(std::min(ExchangeSession::kBlockSize, size - offset));
        // A last block is shorter: if the file ends 10 bytes past a block boundary, length is 10
        // there. A file that shrank gives fewer bytes than asked for and stops the transfer.
        const auto bytes = files ? files->readUserContentFromFile(path, offset, length) : std::nullopt;
        if (!bytes || bytes->size() != length) {
            log()->errorMessage(
                QStringLiteral("Error reading block %1 of file %2, aborting transfer").arg(block).arg(path),
                kSendLoopFunction);
            failed = true;
            break;
        }
        if (!sendBlock(block, *bytes)) {
            failed = true;
            break;
        }
        offset += length;
    }
    // The finish is sent only after every block was acknowledged, and its own failure also turns
    // the outcome into aborted.
    if (!failed && !sendFinish()) {
        failed = true;
    }
    call(failed ? &ExchangeSenderListener::exchangeSndAborted
                : &ExchangeSenderListener::exchangeSndCompleted);
    return !failed;
}

bool ExchangeSender::sendBlock(qint32 block, const QByteArray& bytes) {
    const QString sessionID = currentSession_->sessionID();
    const QByteArray message = ExchangeMessages::block(sessionID, block, bytes);
    // The first try is attempt 0, so a limit of 2 would send the block up to three times. Only a
    // readable reply that says neither "error" nor "ok" leads to another try; the same message is
    // sent again, and a cancellation waits until this block is settled.
    for (int attempt = 0; attempt <= kMaxResends; ++attempt) {
        const auto reply = request(message);
        const auto answer = reply ? ExchangeMessages::read(*reply) : nullptr;
        // No reply, or one that is empty, unreadable or short, is a failure.
        if (!answer || answer->getParameterCount() < 3) {
            return false;
        }
        log()->debugMessage(QStringLiteral("ExchangeData message received"), kSendLoopFunction);
        const QString word = ExchangeMessages::parameter(*answer, 3);
        if (word == QLatin1String(ExchangeMessages::kError)) {
            log()->errorMessage(QStringLiteral("Error receiving packet, aborting transfer"),
                                kSendLoopFunction);
            return false;
        }
        if (word == QLatin1String(ExchangeMessages::kOk)) {
            currentSession_->setLastBlock(block);
            call(&ExchangeSenderListener::exchangeBlockSent);
            return true;
        }
    }
    log()->errorMessage(QStringLiteral("Block %1 was not acknowledged, aborting transfer").arg(block),
                        kSendLoopFunction);
    return false;
}

bool ExchangeSender::sendFinish() {
    const auto reply =
        request(ExchangeMessages::finish(currentSession_->sessionID(), currentSession_->totalBlocks()));
    const auto answer = reply ? ExchangeMessages::read(*reply) : nullptr;
    // Any readable reply with two parameters counts as success unless the second is the error
    // word; the operation name is not checked.
    return answer && answer->getParameterCount() >= 2 &&
           ExchangeMessages::parameter(*answer, 2) != QLatin1String(ExchangeMessages::kError);
}

bool ExchangeSender::sendCancelExchangeMessage() {
    const auto reply = request(ExchangeMessages::cancellation(currentSession_->sessionID()));
    const auto answer = reply ? ExchangeMessages::read(*reply) : nullptr;
    // Stricter than the finish: the reply must name the cancel operation and say "ok".
    return answer && answer->msgOperation() == QLatin1String(ExchangeMessages::kCancelTransfer) &&
           ExchangeMessages::parameter(*answer, 2) == QLatin1String(ExchangeMessages::kOk);
}

qint32 ExchangeSender::waitWhilePaused() {
    std::unique_lock lock(statusMutex_);
    // The wait releases statusMutex_, so resumeExchange() and cancelExchange() can change the
    // status. It is read again before the lock is dropped, so the caller gets the very status that
    // ended the wait.
    resumeTransfer_.wait(lock, [this] { return currentSession_->currentStatus() != ExchangeStatusPaused; });
    return currentSession_->currentStatus();
}

void ExchangeSender::endTransfer() {
    std::lock_guard lock(statusMutex_);
    sending_ = false;
    // The session's status keeps its last value, often still transferring, so this flag is what
    // makes a late pause or resume return false.
    ended_ = true;
}

bool ExchangeSender::pauseExchange() {
    std::lock_guard lock(statusMutex_);
    if (ended_ || currentSession_->currentStatus() != ExchangeStatusTransferring) {
        return false;
    }
    currentSession_->setCurrentStatus(ExchangeStatusPaused);
    return true;
}

bool ExchangeSender::resumeExchange() {
    std::lock_guard lock(statusMutex_);
    if (ended_ || currentSession_->currentStatus() != ExchangeStatusPaused) {
        return false;
    }
    currentSession_->setCurrentStatus(ExchangeStatusTransferring);
    resumeTransfer_.notify_all();
    return true;
}

bool ExchangeSender::cancelExchange() {
    std::lock_guard lock(statusMutex_);
    // Accepted in any state, even when nothing is being sent; the next sendFile resets the status
    // to new. Waking the loop matters when the transfer is paused, since it would otherwise sleep
    // on.
    currentSession_->setCurrentStatus(ExchangeStatusCancelled);
    resumeTransfer_.notify_all();
    return true;
}

std::optional<QByteArray> ExchangeSender::request(const QByteArray& bytes) {
    RequestFunction request;
    {
        std::lock_guard lock(statusMutex_);
        // Called on a copy, outside the lock: a request may block for long, and pausing or
        // cancelling needs this mutex meanwhile.
        request = request_;
    }
    if (!request) {
        return std::nullopt;
    }
    return request(bytes);
}

void ExchangeSender::call(ListenerCall call) {
    const auto listener = this->listener();
    if (!listener) {
        return;
    }
    const auto main = platform::RunLoop::main();
    // Without an application object there is no main loop to go to: the call runs in place.
    if (!main || main->isCurrent()) {
        (listener.get()->*call)(currentSession_);
        return;
    }
    // A thread without a run loop has nothing to wait with, so it posts the call and goes on.
    const auto waiter = platform::RunLoop::current();
    const auto done = std::make_shared<std::atomic<bool>>(false);
    auto guard = std::make_shared<CallGuard>(done, waiter);
    const bool posted = main->post([listener, call, session = currentSession_, guard] {
        (listener.get()->*call)(session);
        guard->fire();
    });
    // If this reference stayed, a call dropped unrun would not destroy the guard, and the wait
    // below, which has no time limit, would never end.
    guard.reset(); // the posted call holds the only one now
    if (posted && waiter) {
        waiter->runUntil([&done] { return done->load(); }, platform::RunLoop::kDistantFuture);
    }
}

} // namespace tavmesh
