#pragma once

#include "communication/ReceiverListener.h"
#include "core/LoggableObject.h"
#include "core/TAVURL.h"
#include "exchange/ExchangeReceiverListener.h"
#include "exchange/ExchangeSession.h"
#include "exchange/ExchangeTable.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

class NetworkMessage;
class ExchangeBlockWriter;
class TavReceiver;

// The receiving side of file exchange for one address and one home folder of the user-content store.
// It takes offers (choosing a new local file, or the partly received one of an earlier attempt from
// the resume table), hands each to the listener for a decision, writes the blocks that follow and
// closes a transfer on its finish or cancellation. It is the listener of the communication receiver
// bound to it (`receiverID`), which delivers the requests.
//
// What a peer can make it hold is bounded: transfers under way per sender and in all (an offer being
// decided counts), and a transfer that hears nothing from its sender for the idle expiry is dropped
// as aborted (its file and resume entry stay, so a later offer resumes). An offer needs the free space
// of what it misses plus what the transfers under way still have to write.
//
// Threads: requests may come on several threads at once (the main thread too); `msgLock` serialises
// them, from the parse of a request to its reply, except while `exchangeDoAccept` runs: the listener
// is called without it, so it may wait for the thread of another request or call this receiver. Each
// block taken is answered at once and written on a thread of its own; the session's next request
// waits for that write, which takes no lock of the request path and waits for nothing. Listener calls
// but `exchangeDoAccept` are posted to the main thread in order, without waiting.
class ExchangeReceiver : public LoggableObject, public ReceiverListener {
public:
    using FreeSpaceProbe = std::function<qint64()>;
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Transfers under way (or being decided) offered by one sender address.
        int sessionsPerSender = 16;
        // Transfers under way (or being decided) in all.
        int sessionsInAll = 128;
        // A transfer whose sender sent nothing for this long is dropped.
        std::chrono::milliseconds idleExpiry = std::chrono::minutes(5);
    };

    // Nothing when the home folder is not a folder of the user-content store.
    static std::shared_ptr<ExchangeReceiver>
    create(const std::shared_ptr<TAVURL>& localAddress, const QString& receivedFolder,
           const std::shared_ptr<ExchangeTable>& persistentTable,
           const std::shared_ptr<ExchangeReceiverListener>& listener);
    ~ExchangeReceiver() override;

    // Every sender may offer.
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>& receiver,
                                            const QString& fromTAVURL) override;
    // One exchange request from the sending side (its address text): the reply's bytes, empty for
    // data that is not an exchange request.
    std::optional<QByteArray> receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>& receiver,
                                                             int requestID, const QString& fromTAVURL,
                                                             const QByteArray& data) override;

    // Stops the bound communication receiver; true when that reports success.
    bool terminateReceiver();
    std::shared_ptr<TavReceiver> receiverID() const;
    void setReceiverID(const std::shared_ptr<TavReceiver>& receiverID);

    // The free bytes of the user-content volume; the file store's by default.
    void setFreeSpaceProbe(FreeSpaceProbe probe);
    void setLimits(const Limits& limits);
    Limits limits() const;

    const std::shared_ptr<TAVURL>& localAddress() const { return localAddress_; }
    const QString& homeFolder() const { return homeFolder_; }

    // Made only by create().
    ExchangeReceiver(const std::shared_ptr<TAVURL>& localAddress, const QString& receivedFolder,
                     const std::shared_ptr<ExchangeTable>& persistentTable,
                     const std::shared_ptr<ExchangeReceiverListener>& listener);

private:
    // A transfer under way: its session, the sender it was offered by, and its block writes.
    struct Transfer {
        std::shared_ptr<ExchangeSessionMutable> session;
        QString sender;
        std::shared_ptr<ExchangeBlockWriter> writer;
        Clock::time_point lastHeard;
    };
    // An offer whose local file is ready while the listener decides it.
    struct PendingOffer {
        QString sender;
        QString localFile;
        qint64 missing = 0;
    };

    QByteArray processTransferRequest(const NetworkMessage& request, const QString& from,
                                      std::unique_lock<std::mutex>& lock);
    QByteArray processExchangeData(const NetworkMessage& request, const QString& from);
    QByteArray processTransferFinish(const NetworkMessage& request, const QString& from);
    QByteArray processCancelTransfer(const NetworkMessage& request, const QString& from);

    QString acceptFile(const QString& fileName, qint64 size, qint32 modificationDate,
                       const std::shared_ptr<TAVURL>& source);
    // The first name of the copy series of `fileName` that no file of the home folder has.
    QString freeLocalName(const QString& fileName);
    // False, with a log line, when the sender or the receiver holds as many transfers as it may.
    bool roomForOffer(const QString& sender) const;
    // The bytes that the transfers under way and the offers being decided still have to write.
    qint64 bytesStillToCome() const;
    // Drops, as aborted, the transfers idle for longer than the expiry.
    void expireIdle();
    // Drops, as aborted, a transfer under way into `localFile` (a new offer of it takes over).
    void dropTransferInto(const QString& localFile);
    qint64 freeSpace() const;
    qint32 getLastBlockForFile(const QString& localFile) const;
    QString newSessionID() const;
    // The transfer of the request's session when it came from the sender of that transfer; nothing,
    // with `*foreign` set, when it came from another sender, and nothing for an unknown session.
    std::optional<Transfer> transferFor(const QString& sessionID, const QString& from, bool* foreign);
    // Waits for the transfer's last block write, then says whether the session can go on.
    bool settled(const Transfer& transfer) const;
    bool heldBytesComplete(const ExchangeSessionMutable& session) const;

    // Rejections that end the transfer: they inform the listener and drop the session.
    QByteArray abortExchangeSession(const std::shared_ptr<ExchangeSessionMutable>& session,
                                    const QString& id);
    QByteArray abortFinishTransfer(const std::shared_ptr<ExchangeSessionMutable>& session, const QString& id);
    QByteArray abortCancelTransfer(const std::shared_ptr<ExchangeSessionMutable>& session, const QString& id);

    using ListenerCall = void (ExchangeReceiverListener::*)(const std::shared_ptr<ExchangeSessionMutable>&);
    void notify(ListenerCall call, const std::shared_ptr<ExchangeSessionMutable>& session) const;
    QString path(const QString& localFile) const { return homeFolder_ + QLatin1Char('/') + localFile; }
    QString receiverKey() const;

    const std::shared_ptr<ExchangeReceiverListener> listener_;
    QHash<QString, Transfer> currentSessions_;
    const QString homeFolder_;
    const std::shared_ptr<TAVURL> localAddress_;
    const std::shared_ptr<ExchangeTable> transferTable_;
    std::mutex msgLock_; // also guards pending_, nextCopy_
    // Keyed by their session identifiers, reserved meanwhile.
    QHash<QString, PendingOffer> pending_;
    // Per offered name, the copy counter to look from: n offers of one name do not test n^2 names.
    QHash<QString, int> nextCopy_;
    mutable std::mutex settingsMutex_; // freeSpace_, limits_, a leaf
    FreeSpaceProbe freeSpace_;
    Limits limits_;
    mutable std::mutex receiverMutex_; // receiverID_, a leaf
    std::shared_ptr<TavReceiver> receiverID_;
};

} // namespace tavmesh
