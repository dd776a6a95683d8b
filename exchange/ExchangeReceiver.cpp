#include "exchange/ExchangeReceiver.h"

#include "communication/TavReceiver.h"
#include "core/Base64.h"
#include "core/FileManager.h"
#include "exchange/ExchangeBlockWriter.h"
#include "exchange/ExchangeMessages.h"
#include "exchange/MetadataList.h"
#include "platform/runloop/RunLoop.h"

#include <QRandomGenerator>
#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "ExchangeReceiver";
constexpr auto kRequestFunction = "-[ExchangeReceiver receiver:receivedMessageRequest:fromTAVURL:withData:]";
constexpr auto kTransferRequestFunction = "-[ExchangeReceiver(private) processTransferRequest:withID:from:]";
constexpr auto kTerminateFunction = "-[ExchangeReceiver terminateReceiver]";

// Session identifiers lie between 0 and this, exclusive.
constexpr quint32 kSessionIDModulus = 2147483647;

} // namespace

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
    std::lock_guard lock(msgLock_);
    freeSpace_ = std::move(probe);
}

QString ExchangeReceiver::receiverKey() const {
    return localAddress_->description() + QLatin1Char(',') + homeFolder_;
}

bool ExchangeReceiver::receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&,
                                                          const QString&) {
    return true;
}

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
    std::lock_guard lock(msgLock_);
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
    if (operation == QLatin1String(ExchangeMessages::kTransferRequest)) {
        reply = processTransferRequest(*request, fromTAVURL);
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

QByteArray ExchangeReceiver::processTransferRequest(const NetworkMessage& request, const QString& from) {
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
    if (request.getParameterCount() == 4) {
        session->setMetadata(MetadataList::createWithXML(ExchangeMessages::parameter(request, 4)));
    }

    if (listener_ && !listener_->exchangeDoAccept(session).value_or(true)) {
        return ExchangeMessages::refusal();
    }
    if (!transferTable_->newTransferForFile(fileName, size, modificationDate, source, localFile,
                                            receiverKey())) {
        return ExchangeMessages::refusal();
    }
    const QString sessionID = session->sessionID();
    currentSessions_.insert(
        sessionID, Transfer{session, source->description(),
                            std::make_shared<ExchangeBlockWriter>(session, path(localFile), listener_)});
    session->setCurrentStatus(ExchangeStatusTransferring);
    const QByteArray reply = ExchangeMessages::acceptance(sessionID, session->lastBlock() + 1);
    log()->debugMessage(QStringLiteral("Sending transfer request response: %1").arg(QString::fromUtf8(reply)),
                        kTransferRequestFunction);
    return reply;
}

QString ExchangeReceiver::acceptFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                     const std::shared_ptr<TAVURL>& source) {
    const auto files = FileManager::instance();
    // Every received file lies directly in the home folder, under a name of its own.
    if (!files || fileName.contains(QLatin1Char('/')) || fileName.isEmpty() ||
        fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        return {};
    }
    const qint64 free = freeSpace_ ? freeSpace_() : qint64(-1);
    const QString existing = transferTable_->fileForExistingTransferWithFileName(
        fileName, size, modificationDate, source, receiverKey());
    if (!existing.isNull()) {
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
    if (free < size) {
        return {};
    }
    QString candidate = fileName;
    const QStringList parts = fileName.split(QLatin1Char('.'));
    for (int counter = 1; files->existsUserContent(path(candidate)); ++counter) {
        candidate = QStringLiteral("%1-copy%2").arg(parts.first()).arg(counter);
        for (qsizetype i = 1; i < parts.size(); ++i) {
            candidate += QLatin1Char('.') + parts.at(i);
        }
    }
    return files->createFileUserContent(path(candidate)) ? candidate : QString();
}

qint32 ExchangeReceiver::getLastBlockForFile(const QString& localFile) const {
    const auto files = FileManager::instance();
    const qint64 size = files ? files->getFileSizeUserContent(path(localFile)) : qint64(-1);
    return qint32(size / ExchangeSession::kBlockSize) - 1;
}

QString ExchangeReceiver::newSessionID() const {
    QString id;
    do {
        id = QString::number(QRandomGenerator::system()->generate() % kSessionIDModulus);
    } while (currentSessions_.contains(id));
    return id;
}

std::optional<ExchangeReceiver::Transfer>
ExchangeReceiver::transferFor(const QString& sessionID, const QString& from, bool* foreign) const {
    *foreign = false;
    const auto it = currentSessions_.constFind(sessionID);
    if (it == currentSessions_.constEnd()) {
        return std::nullopt;
    }
    const auto requester = TAVURL::create(from);
    if (!requester || requester->description() != it->sender) {
        *foreign = true;
        return std::nullopt;
    }
    return *it;
}

bool ExchangeReceiver::settled(const Transfer& transfer) const {
    transfer.writer->wait();
    return transfer.session->previousBlockSuccess();
}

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
            return ExchangeMessages::blockRejected(sessionID, 0);
        }
        notify(&ExchangeReceiverListener::exchangeRcvAborted, nullptr);
        return ExchangeMessages::blockRejected(sessionID, 0);
    }
    const auto& session = transfer->session;
    const qint32 block = ExchangeMessages::leadingInt32(ExchangeMessages::parameter(request, 2));
    if (!settled(*transfer) || request.getParameterCount() < 3 || block != session->lastBlock() + 1 ||
        block >= session->totalBlocks()) {
        return abortExchangeSession(session, sessionID);
    }
    // Block n is written at n x kBlockSize: anything but a whole block, or the exact rest of the file
    // for the last one, would shift or cut what follows.
    const auto bytes = Base64::decode(ExchangeMessages::parameter(request, 3));
    const qint64 expected =
        std::min(ExchangeSession::kBlockSize, session->fileSize() - ExchangeSession::offsetOfBlock(block));
    if (!bytes || bytes->size() != expected) {
        return abortExchangeSession(session, sessionID);
    }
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
    if (!settled(*transfer)) {
        return abortCancelTransfer(session, sessionID);
    }
    // The resume-table entry and the partial file stay: a later offer from the same run resumes.
    session->setCurrentStatus(ExchangeStatusCancelled);
    currentSessions_.remove(sessionID);
    notify(&ExchangeReceiverListener::exchangeRcvInterrupted, session);
    return ExchangeMessages::cancellationReply(sessionID, true);
}

QByteArray ExchangeReceiver::abortExchangeSession(const std::shared_ptr<ExchangeSessionMutable>& session,
                                                  const QString& id) {
    currentSessions_.remove(id);
    notify(&ExchangeReceiverListener::exchangeRcvAborted, session);
    return ExchangeMessages::blockRejected(id, session->lastBlock());
}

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
    platform::performOnMainThread(
        [listener = listener_, call, session] { (listener.get()->*call)(session); });
}

} // namespace tavmesh
