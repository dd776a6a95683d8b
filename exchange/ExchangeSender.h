#pragma once

#include "communication/SenderListener.h"
#include "core/LoggableObject.h"
#include "core/TAVURL.h"
#include "exchange/ExchangeSenderListener.h"
#include "exchange/ExchangeSession.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

class MetadataList;
class TavSender;

// The sending side of one transfer: offers a file of the user-content store to a receiver, sends it
// block by block, one block in flight, each after the previous one's acknowledgement, and finishes
// the transfer; the application may pause, resume and cancel it meanwhile. Every step reaches the
// listener on the main thread, the sending thread waiting for each call (run in place on the main
// thread).
//
// Threads: `sendFile` blocks its caller for the whole transfer. `pauseExchange`, `resumeExchange` and
// `cancelExchange` may be called from any thread: the status is changed and read under one mutex,
// whose condition variable wakes the one sending loop. That mutex is a leaf.
class ExchangeSender : public LoggableObject, public SenderListener {
public:
    // Sends a request's bytes and gives the reply's, or nothing when none came.
    using RequestFunction = std::function<std::optional<QByteArray>(const QByteArray&)>;

    // Resending of one block when its reply is readable but neither "ok" nor "error".
    static constexpr int kMaxResends = 3;

    ExchangeSender(const std::shared_ptr<TAVURL>& sender, const std::shared_ptr<TAVURL>& receiver,
                   const std::shared_ptr<ExchangeSenderListener>& listener);

    // True when the receiver accepted the offer; returns when the transfer has ended, and how it
    // ended reaches the listener. `path` is relative to the user-content root.
    bool sendFile(const QString& path);
    bool sendFile(const QString& path, const std::shared_ptr<MetadataList>& metadata);

    // Transferring -> paused; false otherwise, and after the transfer has ended.
    bool pauseExchange();
    // Paused -> transferring, waking the sending loop; false otherwise.
    bool resumeExchange();
    // Always true: the transfer is cancelled at its next block boundary; one not sending is only marked.
    bool cancelExchange();

    const std::shared_ptr<ExchangeSessionMutable>& currentSession() const { return currentSession_; }
    std::shared_ptr<ExchangeSenderListener> listener() const;
    void setListener(const std::shared_ptr<ExchangeSenderListener>& listener);
    // The communication sender that carries the requests (its synchronous requests) to the receiver.
    std::shared_ptr<TavSender> senderID() const;
    void setSenderID(const std::shared_ptr<TavSender>& senderID);
    // Where the transfer's requests go instead, without a communication sender.
    void setRequestFunction(RequestFunction request);
    // Stops the communication sender; true when that reports success. Of no further use afterwards.
    bool terminateSender();

    // The exchange uses synchronous requests only: nothing comes this way.
    void senderReceivedMessageResponse(const std::shared_ptr<TavSender>& sender, int messageNumber,
                                       const QString& fromTAVURL, const QByteArray& data) override;

private:
    using ListenerCall = void (ExchangeSenderListener::*)(const std::shared_ptr<ExchangeSessionMutable>&);

    qint32 negotiateWithMetadata(const std::shared_ptr<MetadataList>& metadata);
    bool sendFileFromBlock(qint32 block);
    bool sendCancelExchangeMessage();
    // True when the block was acknowledged; false, after logging why, when the transfer must stop.
    bool sendBlock(qint32 block, const QByteArray& bytes);
    bool sendFinish();
    // Waits while paused; the status the loop goes on with.
    qint32 waitWhilePaused();
    void endTransfer();
    std::optional<QByteArray> request(const QByteArray& bytes);
    void call(ListenerCall call);

    const std::shared_ptr<ExchangeSessionMutable> currentSession_;
    mutable std::mutex listenerMutex_;
    std::weak_ptr<ExchangeSenderListener> listener_;
    RequestFunction request_;
    std::shared_ptr<TavSender> senderID_;

    // Guards the session's status and the flags below; resumeTransfer wakes the paused loop.
    mutable std::mutex statusMutex_;
    std::condition_variable resumeTransfer_;
    bool sending_ = false;
    bool ended_ = false;
};

} // namespace tavmesh
