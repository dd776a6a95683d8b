/*
 * Keeps the record of one transfer behind a single mutex: a getter returns what it read under the
 * lock, and a setter replaces one field under it. Each call is atomic by itself, but a pair of
 * calls is not, so a reader of both totalBlocks and lastBlock may see one from before a change and
 * the other from after it. Code that tests the status and then changes it therefore needs its own
 * lock around both calls. Addresses and metadata are copied on the way in, while their getters
 * share the stored object.
 */
#include "exchange/ExchangeSession.h"

#include "exchange/MetadataList.h"

namespace tavmesh {

qint64 ExchangeSession::blockCountFor(qint64 fileSize) {
    // Without this guard a size of -1 would count as one block, since -1 / 100000 is 0 and the
    // remainder is not 0.
    if (fileSize <= 0) {
        return 0;
    }
    // Rounds up without first adding kBlockSize - 1, which could overflow near the top of qint64.
    // 250000 gives 2 + 1 = 3 blocks, 200000 gives 2 + 0 = 2.
    return fileSize / kBlockSize + (fileSize % kBlockSize != 0 ? 1 : 0);
}

QString ExchangeSession::localFileName() const {
    std::lock_guard lock(mutex_);
    return localFileName_;
}

QString ExchangeSession::localPath() const {
    std::lock_guard lock(mutex_);
    return localPath_;
}

QString ExchangeSession::sessionID() const {
    std::lock_guard lock(mutex_);
    return sessionID_;
}

std::shared_ptr<TAVURL> ExchangeSession::sender() const {
    std::lock_guard lock(mutex_);
    // The caller shares ownership, so its object outlives a later setSender, which swaps the
    // pointer and leaves the old object as it was.
    return sender_;
}

std::shared_ptr<TAVURL> ExchangeSession::receiver() const {
    std::lock_guard lock(mutex_);
    return receiver_;
}

qint64 ExchangeSession::fileSize() const {
    std::lock_guard lock(mutex_);
    return fileSize_;
}

qint32 ExchangeSession::modificationDate() const {
    std::lock_guard lock(mutex_);
    return modificationDate_;
}

qint32 ExchangeSession::totalBlocks() const {
    std::lock_guard lock(mutex_);
    return totalBlocks_;
}

qint32 ExchangeSession::lastBlock() const {
    std::lock_guard lock(mutex_);
    return lastBlock_;
}

std::shared_ptr<MetadataList> ExchangeSession::metadata() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}

void ExchangeSessionMutable::setLocalFileName(const QString& localFileName) {
    std::lock_guard lock(mutex_);
    localFileName_ = localFileName;
}

void ExchangeSessionMutable::setLocalPath(const QString& localPath) {
    std::lock_guard lock(mutex_);
    localPath_ = localPath;
}

void ExchangeSessionMutable::setSessionID(const QString& sessionID) {
    std::lock_guard lock(mutex_);
    sessionID_ = sessionID;
}

void ExchangeSessionMutable::setSender(const std::shared_ptr<TAVURL>& sender) {
    auto copy = sender ? sender->copy() : nullptr;
    std::lock_guard lock(mutex_);
    sender_ = std::move(copy);
}

void ExchangeSessionMutable::setReceiver(const std::shared_ptr<TAVURL>& receiver) {
    auto copy = receiver ? receiver->copy() : nullptr;
    std::lock_guard lock(mutex_);
    receiver_ = std::move(copy);
}

void ExchangeSessionMutable::setFileSize(qint64 fileSize) {
    std::lock_guard lock(mutex_);
    fileSize_ = fileSize;
}

void ExchangeSessionMutable::setModificationDate(qint32 modificationDate) {
    std::lock_guard lock(mutex_);
    modificationDate_ = modificationDate;
}

void ExchangeSessionMutable::setTotalBlocks(qint32 totalBlocks) {
    std::lock_guard lock(mutex_);
    // blockCountFor gives 64 bits and this field holds 32, so the caller narrows the count.
    totalBlocks_ = totalBlocks;
}

void ExchangeSessionMutable::setLastBlock(qint32 lastBlock) {
    std::lock_guard lock(mutex_);
    lastBlock_ = lastBlock;
}

void ExchangeSessionMutable::setMetadata(const std::shared_ptr<MetadataList>& metadata) {
    // Copying locks the list's own mutex, so it is done before mutex_ is taken and the two are
    // never held together here. Null clears the field.
    auto copy = metadata ? metadata->copy() : nullptr;
    std::lock_guard lock(mutex_);
    metadata_ = std::move(copy);
}

qint32 ExchangeSessionMutable::currentStatus() const {
    std::lock_guard lock(mutex_);
    return currentStatus_;
}

void ExchangeSessionMutable::setCurrentStatus(qint32 currentStatus) {
    std::lock_guard lock(mutex_);
    currentStatus_ = currentStatus;
}

bool ExchangeSessionMutable::previousBlockSuccess() const {
    std::lock_guard lock(mutex_);
    return previousBlockSuccess_;
}

void ExchangeSessionMutable::setPreviousBlockSuccess(bool previousBlockSuccess) {
    std::lock_guard lock(mutex_);
    previousBlockSuccess_ = previousBlockSuccess;
}

QString ExchangeSessionMutable::recvdFileName() const {
    std::lock_guard lock(mutex_);
    return recvdFileName_;
}

void ExchangeSessionMutable::setRecvdFileName(const QString& recvdFileName) {
    std::lock_guard lock(mutex_);
    recvdFileName_ = recvdFileName;
}

} // namespace tavmesh
