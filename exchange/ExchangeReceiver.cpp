/*
 * Answers the requests of the receiving side: the bytes are parsed, matched to a transfer by
 * session ID and sender, and answered with a reply from ExchangeMessages. An accepted offer
 * creates or resumes a local file and opens a session. Blocks must then come in strict order; each
 * may be answered before its write has finished, and the next request waits for that write and
 * judges it. A finish, a cancellation, a broken rule or long silence ends the session. msgLock_
 * covers each request and is released only while the listener decides on an offer.
 */
#include "exchange/ExchangeReceiver.h"

#include "communication/TavReceiver.h"
#include "core/FileManager.h"
#include "exchange/ExchangeBlockWriter.h"
#include "exchange/ExchangeMessages.h"
#include "exchange/MetadataList.h"
#include "platform/runloop/RunLoop.h"

#include <QRandomGenerator>
#include <algorithm>
#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "ExchangeReceiver";
constexpr auto kRequestFunction = "-[ExchangeReceiver receiver:receivedMessageRequest:fromTAVURL:withData:]";
constexpr auto kTransferRequestFunction = "-[ExchangeReceiver(private) processTransferRequest:withID:from:]";
constexpr auto kTerminateFunction = "-[ExchangeReceiver terminateReceiver]";

// Session identifiers lie between 0 and this, exclusive.
constexpr quint32 kSessionIDModulus = 2147483647;
// A copy counter hint is kept for at most this many offered names.
constexpr qsizetype kMaxCopyHints = 1024;

const QString kSenderFullLine =
    QStringLiteral("Refusing an offer of %1: its sender %2 has %3 transfers under way");
const QString kReceiverFullLine = QStringLiteral("Refusing an offer of %1: %2 transfers are under way");
const QString kExpiredLine = QStringLiteral("Dropping exchange session %1: nothing heard from %2 for %3 ms");

} // namespace

// Checks what the constructor and the request handlers take for granted: both the address and the
// table are dereferenced without a test. A null listener is allowed; offers are then accepted and
// no events are sent.
std::shared_ptr<ExchangeReceiver>
ExchangeReceiver::create(const std::shared_ptr<TAVURL>& localAddress, const QString& receivedFolder,
                         const std::shared_ptr<ExchangeTable>& persistentTable,
                         const std::shared_ptr<ExchangeReceiverListener>& listener) {
    const auto files = FileManager::instance();
    if (!localAddress || !persistentTable || !files || !files->isDirectoryUserContent(receivedFolder)) {
        return nullptr;
    }
    return std::make_shared<ExchangeReceiver>(localAddress, receivedFolder, persistentTable, listener);
}

// The receiver keeps its own copy of the address, from which receiverKey() is built. The default
// probe answers -1 when there is no file manager, and acceptFile() then refuses new files.
ExchangeReceiver::ExchangeReceiver(const std::shared_ptr<TAVURL>& localAddress, const QString& receivedFolder,
                                   const std::shared_ptr<ExchangeTable>& persistentTable,
                                   const std::shared_ptr<ExchangeReceiverListener>& listener)
    : LoggableObject(QLatin1String(kClassName)), listener_(listener), homeFolder_(receivedFolder),
      localAddress_(localAddress->copy()), transferTable_(persistentTable), freeSpace_([] {
          const auto files = FileManager::instance();
          return files ? files->getAvailableSizeUserContent() : qint64(-1);
      }) {}

ExchangeReceiver::~ExchangeReceiver() {
    // Writes still running hold what they need; waiting for them leaves no file half-written behind.
    for (const Transfer& transfer : std::as_const(currentSessions_)) {
        transfer.writer->wait();
    }
}

void ExchangeReceiver::setFreeSpaceProbe(FreeSpaceProbe probe) {
    std::lock_guard lock(settingsMutex_);
    freeSpace_ = std::move(probe);
}

// New limits apply from the next check on. Lowering the counts does not end sessions already under
// way.
void ExchangeReceiver::setLimits(const Limits& limits) {
    std::lock_guard lock(settingsMutex_);
    limits_ = limits;
}

ExchangeReceiver::Limits ExchangeReceiver::limits() const {
    std::lock_guard lock(settingsMutex_);
    return limits_;
}

// The probe is copied out and called without settingsMutex_, so it may take its time or change the
// settings. acceptFile() calls this with msgLock_ held, though, so a probe must not deliver a
// request to this receiver on the same thread.
qint64 ExchangeReceiver::freeSpace() const {
    FreeSpaceProbe probe;
    {
        std::lock_guard lock(settingsMutex_);
        probe = freeSpace_;
    }
    return probe ? probe() : qint64(-1);
}

// Identifies this receiver by address and folder together in the resume table, which it may share
// with other receivers. All table calls must pass the same key, or a transfer recorded by one
// would not be looked up under it by another.
QString ExchangeReceiver::receiverKey() const {
    return localAddress_->description() + QLatin1Char(',') + homeFolder_;
}

bool ExchangeReceiver::receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&,
                                                          const QString&) {
    return true;
}

// Gives false when no communication receiver has been set yet or when stopping it does not return
// 0. Sessions under way are not dropped here.
bool ExchangeReceiver::terminateReceiver() {
    log()->debugMessage(QStringLiteral("TERMINATING EXCHANGE RECEIVER %1").arg(localAddress_->description()),
                        kTerminateFunction);
    const auto receiver = receiverID();
    return receiver && receiver->stopReceiver() == 0;
}

std::shared_ptr<TavReceiver> ExchangeReceiver::receiverID() const {
    std::lock_guard lock(receiverMutex_);
    return receiverID_;
}

void ExchangeReceiver::setReceiverID(const std::shared_ptr<TavReceiver>& receiverID) {
    std::lock_guard lock(receiverMutex_);
    receiverID_ = receiverID;
}

std::optional<QByteArray>
ExchangeReceiver::receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>&, int requestID,
                                                 const QString& fromTAVURL, const QByteArray& data) {
    // A unique_lock rather than a lock_guard, because processTransferRequest() has to release it
    // for a while.
    std::unique_lock lock(msgLock_);
    // There is no timer: silent sessions are dropped when the next request of any kind arrives.
    // Doing it first frees their places and reserved space for an offer in this very request, and
    // a sender that comes back too late finds its session gone.
    expireIdle();
    const auto request = ExchangeMessages::read(data);
    const QString operation = request ? request->msgOperation() : QString();
    log()->debugMessage(
        QStringLiteral(
            "*************** Started exchange processing message %1 operation %2 ******************")
            .arg(requestID)
            .arg(operation),
        kRequestFunction);
    // Data that is no exchange request gets an empty reply (an operation of another kind reads as none).
    QByteArray reply;
    // An unreadable message leaves the operation null, which equals none of the four names, so
    // request is not dereferenced when it is null.
    if (operation == QLatin1String(ExchangeMessages::kTransferRequest)) {
        reply = processTransferRequest(*request, fromTAVURL, lock);
    } else if (operation == QLatin1String(ExchangeMessages::kExchangeData)) {
        reply = processExchangeData(*request, fromTAVURL);
    } else if (operation == QLatin1String(ExchangeMessages::kTransferFinish)) {
        reply = processTransferFinish(*request, fromTAVURL);
    } else if (operation == QLatin1String(ExchangeMessages::kCancelTransfer)) {
        reply = processCancelTransfer(*request, fromTAVURL);
    }
    log()->debugMessage(
        QStringLiteral("Finished exchange processing message %1 operation %2").arg(requestID).arg(operation),
        kRequestFunction);
    return reply;
}

// Handles an offer step by step: validate, check the limits, settle the local file, ask the
// listener, register the transfer. The lock arrives held and is held again on return. Anything
// read from the shared maps before the listener is asked may have changed afterwards.
QByteArray ExchangeReceiver::processTransferRequest(const NetworkMessage& request, const QString& from,
                                                    std::unique_lock<std::mutex>& lock) {
    const auto source = TAVURL::create(from);
    const QString fileName = ExchangeMessages::parameter(request, 1);
    const qint64 size = ExchangeMessages::leadingInt64(ExchangeMessages::parameter(request, 2));
    const qint32 modificationDate = ExchangeMessages::leadingInt32(ExchangeMessages::parameter(request, 3));
    // A sender that cannot be told apart from others, an incomplete offer, or a size that no block
    // count fits is refused before anything is made.
    const qint64 blocks = ExchangeSession::blockCountFor(size);
    if (!source || request.getParameterCount() < 3 || size < 0 ||
        blocks > std::numeric_limits<qint32>::max()) {
        return ExchangeMessages::refusal();
    }
    // Asked before acceptFile(), so an offer over the limits neither creates a file nor ends a
    // running transfer.
    if (!roomForOffer(source->description())) {
        return ExchangeMessages::refusal();
    }
    const QString localFile = acceptFile(fileName, size, modificationDate, source);
    if (localFile.isNull()) {
        return ExchangeMessages::refusal();
    }

    auto session = std::make_shared<ExchangeSessionMutable>();
    session->setSender(source);
    session->setReceiver(localAddress_);
    session->setLocalFileName(localFile);
    session->setRecvdFileName(fileName);
    session->setSessionID(newSessionID());
    session->setLocalPath(homeFolder_);
    session->setFileSize(size);
    session->setModificationDate(modificationDate);
    session->setPreviousBlockSuccess(true);
    session->setTotalBlocks(qint32(blocks));
    session->setLastBlock(getLastBlockForFile(localFile));
    session->setCurrentStatus(ExchangeStatusNew);
    // Metadata is read only with exactly four parameters; three mean that none was sent.
    if (request.getParameterCount() == 4) {
        session->setMetadata(MetadataList::createWithXML(ExchangeMessages::parameter(request, 4)));
    }

    // The listener decides without the lock: it may wait for a thread that delivers another request,
    // or call this receiver. The offer keeps its place in the limits and the free space meanwhile.
    const QString sessionID = session->sessionID();
    // Counted from the start of the first block still wanted, so a partly held block counts in
    // full. With ten equal blocks and lastBlock 3, blocks 0 to 3 are held and six are missing. The
    // floor of 0 covers a local file longer than the offer.
    const qint64 missing = std::max<qint64>(0, size - ExchangeSession::offsetOfBlock(session->lastBlock() + 1));
    pending_.insert(sessionID, PendingOffer{source->description(), localFile, missing});
    lock.unlock();
    // The listener is called directly on the thread that delivered the request, unlike the events
    // sent through notify(). Without a listener, or when it gives no answer, the offer is
    // accepted.
    const bool accepted = !listener_ || listener_->exchangeDoAccept(session).value_or(true);
    lock.lock();
    pending_.remove(sessionID);
    if (!accepted) {
        return ExchangeMessages::refusal();
    }
    // Another offer of the same file may have taken it over meanwhile.
    dropTransferInto(localFile);
    // The offer is recorded for resuming only now, so one that the listener turned down is not
    // entered by this call.
    if (!transferTable_->newTransferForFile(fileName, size, modificationDate, source, localFile,
                                            receiverKey())) {
        return ExchangeMessages::refusal();
    }
    currentSessions_.insert(
        sessionID, Transfer{session, source->description(),
                            std::make_shared<ExchangeBlockWriter>(session, path(localFile), listener_),
                            Clock::now()});
    session->setCurrentStatus(ExchangeStatusTransferring);
    // Tells the sender where to begin: a new file has lastBlock -1 and asks for block 0, while a
    // resumed one with lastBlock 3 asks for block 4.
    const QByteArray reply = ExchangeMessages::acceptance(sessionID, session->lastBlock() + 1);
    log()->debugMessage(QStringLiteral("Sending transfer request response: %1").arg(QString::fromUtf8(reply)),
                        kTransferRequestFunction);
    return reply;
}

// Chooses the local file for an offer and answers its name within the home folder, or a null text
// to refuse. A transfer found in the resume table keeps its file; otherwise an empty file is
// created under a free name. Runs with msgLock_ held.
QString ExchangeReceiver::acceptFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                     const std::shared_ptr<TAVURL>& source) {
    const auto files = FileManager::instance();
    // Every received file lies directly in the home folder, under a name of its own.
    if (!files || fileName.contains(QLatin1Char('/')) || fileName.isEmpty() ||
        fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        return {};
    }
    const QString existing = transferTable_->fileForExistingTransferWithFileName(
        fileName, size, modificationDate, source, receiverKey());
    if (!existing.isNull()) {
        // The sender offers again what a transfer under way receives: it gave that one up.
        dropTransferInto(existing);
    }
    // What other transfers still have to write is taken already.
    const qint64 probed = freeSpace();
    const qint64 free = probed < 0 ? probed : probed - bytesStillToCome();
    if (!existing.isNull()) {
        // Only the rest needs room: with 400 of 1000 bytes held, 600 free bytes are enough.
        const qint64 partial = files->getFileSizeUserContent(path(existing));
        if (free < size - partial) {
            return {};
        }
        // A partial file that went away is received again from its first block, under its name.
        if (!files->existsUserContent(path(existing)) && !files->createFileUserContent(path(existing))) {
            return {};
        }
        return existing;
    }
    // A new file takes room of its own even when empty: a full volume takes none.
    if (free < std::max<qint64>(size, 1)) {
        return {};
    }
    const QString candidate = freeLocalName(fileName);
    // Creating the file at once claims the name: the next search finds it taken. msgLock_ is held
    // from the search to the creation, so two offers to this receiver cannot settle on the same
    // name.
    return files->createFileUserContent(path(candidate)) ? candidate : QString();
}

// Gives the offered name if it is free, otherwise the first free copy name from the remembered
// counter on. The suffix goes before the first dot, so "a.tar.gz" becomes "a-copy1.tar.gz" and
// "notes" becomes "notes-copy1".
QString ExchangeReceiver::freeLocalName(const QString& fileName) {
    const auto files = FileManager::instance();
    if (!files->existsUserContent(path(fileName))) {
        return fileName;
    }
    const QStringList parts = fileName.split(QLatin1Char('.'));
    const auto copy = [&parts](int counter) {
        QString name = QStringLiteral("%1-copy%2").arg(parts.first()).arg(counter);
        for (qsizetype i = 1; i < parts.size(); ++i) {
            name += QLatin1Char('.') + parts.at(i);
        }
        return name;
    };
    // Copies are made in counter order, so the names below the last one used are taken already
    // (unless one was removed since: then a higher name is chosen, still a free one).
    int counter = nextCopy_.value(fileName, 1);
    QString candidate = copy(counter);
    while (files->existsUserContent(path(candidate))) {
        candidate = copy(++counter);
    }
    if (nextCopy_.size() >= kMaxCopyHints && !nextCopy_.contains(fileName)) {
        // The hints only shorten the search, so forgetting them all costs a new count from 1 and
        // cannot lead to a name in use.
        nextCopy_.clear();
    }
    nextCopy_.insert(fileName, counter + 1);
    return candidate;
}

// Counts running sessions and offers still waiting for the listener, so a burst of offers cannot
// slip past the limits while decisions are open. The new offer is not counted yet, hence the >=
// tests: with a limit of 4 per sender, four under way refuse the fifth.
bool ExchangeReceiver::roomForOffer(const QString& sender) const {
    const Limits limits = this->limits();
    const qsizetype inAll = currentSessions_.size() + pending_.size();
    if (inAll >= limits.sessionsInAll) {
        log()->errorMessage(kReceiverFullLine.arg(localAddress_->description()).arg(inAll),
                            kTransferRequestFunction);
        return false;
    }
    qsizetype bySender = 0;
    for (const Transfer& transfer : currentSessions_) {
        bySender += transfer.sender == sender ? 1 : 0;
    }
    for (const PendingOffer& offer : pending_) {
        bySender += offer.sender == sender ? 1 : 0;
    }
    if (bySender >= limits.sessionsPerSender) {
        log()->errorMessage(kSenderFullLine.arg(localAddress_->description(), sender).arg(bySender),
                            kTransferRequestFunction);
        return false;
    }
    return true;
}

// Adds up the space promised to other transfers. A block being written counts as still to come
// until the writer has moved lastBlock, so the sum may be too high for a moment.
qint64 ExchangeReceiver::bytesStillToCome() const {
    qint64 total = 0;
    for (const Transfer& transfer : currentSessions_) {
        // Counted from the blocks written, not from what was announced or answered.
        const auto& session = *transfer.session;
        total += std::max<qint64>(0, session.fileSize() - ExchangeSession::offsetOfBlock(session.lastBlock() + 1));
    }
    for (const PendingOffer& offer : pending_) {
        total += offer.missing;
    }
    return total;
}

void ExchangeReceiver::expireIdle() {
    const auto expiry = limits().idleExpiry;
    const auto now = Clock::now();
    for (auto it = currentSessions_.begin(); it != currentSessions_.end();) {
        // A session silent for exactly the expiry time is kept. Only requests from its own sender
        // renew lastHeard, in transferFor().
        if (now - it->lastHeard <= expiry) {
            ++it;
            continue;
        }
        log()->errorMessage(kExpiredLine.arg(it.key(), it->sender).arg(expiry.count()), kRequestFunction);
        // Copied before erase() destroys the map entry; the copy keeps the session and its writer
        // alive for the steps below.
        const Transfer expired = it.value();
        it = currentSessions_.erase(it);
        // Waiting first means that the abort is posted after the event of the last block, which
        // the writer posts before it counts as finished.
        expired.writer->wait();
        notify(&ExchangeReceiverListener::exchangeRcvAborted, expired.session);
    }
}

// Ends whatever transfer writes into this local file. The search goes by file name because a
// repeated offer gets a new session ID and could not be matched by it.
void ExchangeReceiver::dropTransferInto(const QString& localFile) {
    for (auto it = currentSessions_.begin(); it != currentSessions_.end();) {
        if (it->session->localFileName() != localFile) {
            ++it;
            continue;
        }
        const Transfer superseded = it.value();
        it = currentSessions_.erase(it);
        // Without this wait a late write could still change the file while a new session measures
        // it to find its first block.
        superseded.writer->wait();
        notify(&ExchangeReceiverListener::exchangeRcvAborted, superseded.session);
    }
}

// Works out the last complete block from the file size. An empty file gives -1; three and a half
// blocks give 3 - 1 = 2, so reception goes on at block 3 and its held half is written over.
qint32 ExchangeReceiver::getLastBlockForFile(const QString& localFile) const {
    const auto files = FileManager::instance();
    const qint64 size = files ? files->getFileSizeUserContent(path(localFile)) : qint64(-1);
    return qint32(size / ExchangeSession::kBlockSize) - 1;
}

QString ExchangeReceiver::newSessionID() const {
    QString id;
    do {
        // The remainder lies between 0 and 2147483646. The loop draws again while the ID is taken,
        // including by offers still waiting for the listener, since both maps are keyed by it.
        id = QString::number(QRandomGenerator::system()->generate() % kSessionIDModulus);
    } while (currentSessions_.contains(id) || pending_.contains(id));
    return id;
}

// Finds the transfer for a request and renews its lastHeard. Nothing is returned in two cases: the
// ID is unknown, or it belongs to another sender, when foreign is set to true. Callers must tell
// these apart, because a foreign request has to leave the session untouched. The result is a copy,
// so its session and writer stay valid after the handler removes the map entry.
std::optional<ExchangeReceiver::Transfer>
ExchangeReceiver::transferFor(const QString& sessionID, const QString& from, bool* foreign) {
    *foreign = false;
    const auto it = currentSessions_.find(sessionID);
    if (it == currentSessions_.end()) {
        return std::nullopt;
    }
    const auto requester = TAVURL::create(from);
    if (!requester || requester->description() != it->sender) {
        *foreign = true;
        return std::nullopt;
    }
    it->lastHeard = Clock::now();
    return *it;
}

// Waits for the write started by the previous block and tells whether it succeeded. This is where
// a block already answered "ok" can still fail: if writing block 5 goes wrong, the request for
// block 6 finds false here, and the transfer ends with a rejection that names block 4.
bool ExchangeReceiver::settled(const Transfer& transfer) const {
    transfer.writer->wait();
    return transfer.session->previousBlockSuccess();
}

// Compares the size on disk with the offered size; a file that is too long fails just like one
// that is too short.
bool ExchangeReceiver::heldBytesComplete(const ExchangeSessionMutable& session) const {
    const auto files = FileManager::instance();
    return files && files->getFileSizeUserContent(path(session.localFileName())) == session.fileSize();
}

QByteArray ExchangeReceiver::processExchangeData(const NetworkMessage& request, const QString& from) {
    const QString sessionID = ExchangeMessages::parameter(request, 1);
    bool foreign = false;
    const auto transfer = transferFor(sessionID, from, &foreign);
    if (!transfer) {
        if (foreign) {
            // The reply gives 0 instead of the real last block, and the session goes on for its
            // own sender.
            return ExchangeMessages::blockRejected(sessionID, 0);
        }
        // No session exists to report, so the listener gets null and must be ready for it.
        notify(&ExchangeReceiverListener::exchangeRcvAborted, nullptr);
        return ExchangeMessages::blockRejected(sessionID, 0);
    }
    const auto& session = transfer->session;
    const qint32 block = ExchangeMessages::leadingInt32(ExchangeMessages::parameter(request, 2));
    // settled() has to stay first: it waits for the running write, and only then is lastBlock
    // final for the comparison. Otherwise a correct next block could be compared with the old
    // number and end the transfer.
    if (!settled(*transfer) || request.getParameterCount() < 3 || block != session->lastBlock() + 1 ||
        block >= session->totalBlocks()) {
        return abortExchangeSession(session, sessionID);
    }
    // Block n is written at n x kBlockSize: anything but a whole block, or the exact rest of the file
    // for the last one, would shift or cut what follows.
    // Empty when the text is not Base64, which no block is.
    const auto bytes = request.getPayloadRawWithIndex(2);
    // Every block but the last must be full. In a file of two and a half blocks, blocks 0 and 1
    // carry a whole block each and block 2 exactly half of one.
    const qint64 expected =
        std::min(ExchangeSession::kBlockSize, session->fileSize() - ExchangeSession::offsetOfBlock(block));
    if (!bytes || bytes->size() != expected) {
        return abortExchangeSession(session, sessionID);
    }
    // Does not block here, since settled() has already waited and msgLock_ keeps other requests
    // out. The reply below therefore says that the block was taken, not that it is on disk.
    transfer->writer->start(block, *bytes);
    return ExchangeMessages::blockTaken(sessionID, block);
}

QByteArray ExchangeReceiver::processTransferFinish(const NetworkMessage& request, const QString& from) {
    const QString sessionID = ExchangeMessages::parameter(request, 1);
    bool foreign = false;
    const auto transfer = transferFor(sessionID, from, &foreign);
    if (!transfer) {
        if (foreign) {
            return ExchangeMessages::finishReply(sessionID, false);
        }
        return abortFinishTransfer(nullptr, sessionID);
    }
    const auto& session = transfer->session;
    // The announced total must match the blocks written: after blocks 0 to 6, lastBlock is 6 and
    // the total must be 7. An empty file has lastBlock -1 and finishes with total 0 and no block
    // at all. The resume-table call stands last in the condition, so the entry is completed only
    // when every other check has passed.
    const qint32 total = ExchangeMessages::leadingInt32(ExchangeMessages::parameter(request, 2));
    // Judged on the bytes actually held, so that a cut file is never reported complete.
    if (!settled(*transfer) || request.getParameterCount() < 2 || total != session->lastBlock() + 1 ||
        !heldBytesComplete(*session) ||
        !transferTable_->transferCompletedForFile(session->recvdFileName(), session->fileSize(),
                                                  session->modificationDate(), session->sender(),
                                                  receiverKey())) {
        return abortFinishTransfer(session, sessionID);
    }
    currentSessions_.remove(sessionID);
    notify(&ExchangeReceiverListener::exchangeRcvCompleted, session);
    return ExchangeMessages::finishReply(sessionID, true);
}

QByteArray ExchangeReceiver::processCancelTransfer(const NetworkMessage& request, const QString& from) {
    const QString sessionID = ExchangeMessages::parameter(request, 1);
    bool foreign = false;
    const auto transfer = transferFor(sessionID, from, &foreign);
    if (!transfer) {
        if (foreign) {
            return ExchangeMessages::cancellationReply(sessionID, false);
        }
        return abortCancelTransfer(nullptr, sessionID);
    }
    const auto& session = transfer->session;
    // If the last write failed, the cancellation is answered with "error" and reported as an abort
    // rather than an interruption. The session is gone either way.
    if (!settled(*transfer)) {
        return abortCancelTransfer(session, sessionID);
    }
    // The resume-table entry and the partial file stay: a later offer from the same run resumes.
    session->setCurrentStatus(ExchangeStatusCancelled);
    currentSessions_.remove(sessionID);
    notify(&ExchangeReceiverListener::exchangeRcvInterrupted, session);
    return ExchangeMessages::cancellationReply(sessionID, true);
}

// Needs a session, unlike the two functions below, because the reply names its last good block.
// The resume-table entry is not touched, so a later offer can look it up again.
QByteArray ExchangeReceiver::abortExchangeSession(const std::shared_ptr<ExchangeSessionMutable>& session,
                                                  const QString& id) {
    currentSessions_.remove(id);
    notify(&ExchangeReceiverListener::exchangeRcvAborted, session);
    return ExchangeMessages::blockRejected(id, session->lastBlock());
}

// Also called with a null session for an unknown ID: the removal then does nothing, and the
// listener is told with null.
QByteArray ExchangeReceiver::abortFinishTransfer(const std::shared_ptr<ExchangeSessionMutable>& session,
                                                 const QString& id) {
    currentSessions_.remove(id);
    notify(&ExchangeReceiverListener::exchangeRcvAborted, session);
    return ExchangeMessages::finishReply(id, false);
}

QByteArray ExchangeReceiver::abortCancelTransfer(const std::shared_ptr<ExchangeSessionMutable>& session,
                                                 const QString& id) {
    currentSessions_.remove(id);
    notify(&ExchangeReceiverListener::exchangeRcvAborted, session);
    return ExchangeMessages::cancellationReply(id, false);
}

void ExchangeReceiver::notify(ListenerCall call,
                              const std::shared_ptr<ExchangeSessionMutable>& session) const {
    if (!listener_) {
        return;
    }
    // The call holds shared pointers to the listener and the session, so it still works after the
    // session has left the map or the receiver is gone. The session is shared, not a snapshot: the
    // listener sees its state at the time the call runs.
    platform::performOnMainThread(
        [listener = listener_, call, session] { (listener.get()->*call)(session); });
}

} // namespace tavmesh
