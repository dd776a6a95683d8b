#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

class TavReceiver;

// Implemented by the services that receive. The message operations run on the thread that delivers
// the transport's message (for the socket transport the thread that started the receiver; for the
// proxy transport up to five delivery threads at once), so they must be safe for that. Optional
// operations tell whether they are implemented: the defaults do nothing and answer so.
class ReceiverListener {
public:
    virtual ~ReceiverListener() = default;

    // Asked for every message, by its sender's address, before it is delivered; false drops it.
    virtual bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>& receiver,
                                                    const QString& fromTAVURL) = 0;
    // Optional. A negative status: the receiver's last transport failed and it has stopped; 0: the
    // receiver was created or restarted by the retry thread. False when not implemented.
    virtual bool newStatus(int status, const std::shared_ptr<TavReceiver>& receiver) {
        (void)status;
        (void)receiver;
        return false;
    }
    // Optional. A request: the answer is the reply's payload, a null array for an empty reply.
    // Nothing (the default) means not implemented: the request then gets no reply at all.
    virtual std::optional<QByteArray> receiverReceivedMessageRequest(const std::shared_ptr<TavReceiver>& receiver,
                                                                     int messageNumber, const QString& fromTAVURL,
                                                                     const QByteArray& data) {
        (void)receiver;
        (void)messageNumber;
        (void)fromTAVURL;
        (void)data;
        return std::nullopt;
    }
    // Optional. A one-way message. False when not implemented.
    virtual bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>& receiver, int messageNumber,
                                         const QString& fromTAVURL, const QByteArray& data) {
        (void)receiver;
        (void)messageNumber;
        (void)fromTAVURL;
        (void)data;
        return false;
    }
};

} // namespace tavmesh
