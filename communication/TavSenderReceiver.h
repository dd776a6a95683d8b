#pragma once

#include "communication/TavReceiver.h"

#include <QMap>
#include <mutex>

namespace tavmesh {

class TavSender;

// The reply receiver: a receiver on a sender's own address, shared by every sender of that address,
// that routes each reply to the sender whose connection number the reply carries. Made by the first
// request that needs one; it stops when the last of its senders is stopped. It has no listener.
//
// Threads: its map of senders is used by the threads that make and stop senders and by the thread
// that delivers replies, under the map's mutex (a leaf). Making a reply receiver runs under one
// process-wide recursive lock, so an address never gets two; it is taken before any receiver's lock.
class TavSenderReceiver : public TavReceiver {
public:
    // The reply receiver of that address with the sender entered, or nothing (an ordinary receiver
    // holds the address, the id is entered already, or the start failed).
    static std::shared_ptr<TavSenderReceiver> create(const std::shared_ptr<TAVURL>& address,
                                                     const QString& senderConnID,
                                                     const std::shared_ptr<CommunicationMode>& mode,
                                                     const std::shared_ptr<CommunicationOptions>& options,
                                                     const std::shared_ptr<TavSender>& sender);
    // Held while a reply receiver is looked up, made or started again.
    static std::recursive_mutex& creationLock();

    // 0 entered, -4 the id has an entry already. Only the id and the sender are used.
    int addSenderReceiver(const std::shared_ptr<TAVURL>& address, const QString& senderConnID,
                          const std::shared_ptr<CommunicationMode>& mode,
                          const std::shared_ptr<CommunicationOptions>& options,
                          const std::shared_ptr<TavSender>& sender);
    // Takes the sender's entry out; with none left the receiver stops (its status is the answer).
    int stopReceiverForSender(const QString& senderConnID);
    // Only replies, to the sender their "senderConnectionId" names; everything else is dropped.
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;

    // Made only by create().
    TavSenderReceiver(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                      const std::shared_ptr<CommunicationMode>& mode,
                      const std::shared_ptr<CommunicationOptions>& options);

private:
    std::mutex mapMutex_;
    QMap<QString, std::shared_ptr<TavSender>> senderCallbacks_;
};

} // namespace tavmesh
