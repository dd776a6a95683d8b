#pragma once

#include "core/TAVURL.h"

#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

class MetadataList;

// The record of one transfer, shared by both sides and handed to the application's listeners. A new
// record holds no texts, no references and 0 in every number. Every accessor is safe from any thread.
class ExchangeSession {
public:
    // Files travel in blocks of this many bytes; block n starts at n x kBlockSize.
    static constexpr qint64 kBlockSize = 100000;

    // ceil(size / kBlockSize); 0 for an empty file (and for a negative size).
    static qint64 blockCountFor(qint64 fileSize);
    // n x kBlockSize, computed at 64 bits.
    static qint64 offsetOfBlock(qint32 block) { return qint64(block) * kBlockSize; }

    virtual ~ExchangeSession() = default;
    ExchangeSession(const ExchangeSession&) = delete;
    ExchangeSession& operator=(const ExchangeSession&) = delete;

    QString localFileName() const;
    QString localPath() const;
    QString sessionID() const;
    std::shared_ptr<TAVURL> sender() const;
    std::shared_ptr<TAVURL> receiver() const;
    qint64 fileSize() const;
    qint32 modificationDate() const;
    qint32 totalBlocks() const;
    // The last block done; both sides start it at -1.
    qint32 lastBlock() const;
    std::shared_ptr<MetadataList> metadata() const;

protected:
    ExchangeSession() = default;

    mutable std::mutex mutex_;
    QString localFileName_;
    QString localPath_;
    QString sessionID_;
    std::shared_ptr<TAVURL> sender_;
    std::shared_ptr<TAVURL> receiver_;
    qint64 fileSize_ = 0;
    qint32 modificationDate_ = 0;
    qint32 totalBlocks_ = 0;
    qint32 lastBlock_ = 0;
    std::shared_ptr<MetadataList> metadata_;
};

// Transfer status.
enum ExchangeStatus : qint32 {
    ExchangeStatusNew = 0,          // offered, not yet accepted
    ExchangeStatusTransferring = 1, // accepted; blocks flow
    ExchangeStatusPaused = 2,       // the sender holds back its next block
    ExchangeStatusCancelled = 3,
};

// The form of the record that both sides make and change. Setters of texts, addresses and metadata
// store a copy of the value given.
class ExchangeSessionMutable : public ExchangeSession {
public:
    ExchangeSessionMutable() = default;

    void setLocalFileName(const QString& localFileName);
    void setLocalPath(const QString& localPath);
    void setSessionID(const QString& sessionID);
    void setSender(const std::shared_ptr<TAVURL>& sender);
    void setReceiver(const std::shared_ptr<TAVURL>& receiver);
    void setFileSize(qint64 fileSize);
    void setModificationDate(qint32 modificationDate);
    void setTotalBlocks(qint32 totalBlocks);
    void setLastBlock(qint32 lastBlock);
    void setMetadata(const std::shared_ptr<MetadataList>& metadata);

    qint32 currentStatus() const;
    void setCurrentStatus(qint32 currentStatus);
    // Receiver: the write of the last accepted block succeeded, or no block has come yet.
    bool previousBlockSuccess() const;
    void setPreviousBlockSuccess(bool previousBlockSuccess);
    // Receiver: the file name as the sender offered it.
    QString recvdFileName() const;
    void setRecvdFileName(const QString& recvdFileName);

private:
    qint32 currentStatus_ = ExchangeStatusNew;
    bool previousBlockSuccess_ = false;
    QString recvdFileName_;
};

} // namespace tavmesh
