#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace tavmesh {

class TavSender;

// Implemented by the services that send requests: they hear of replies to asynchronous requests.
class SenderListener {
public:
    virtual ~SenderListener() = default;

    // A reply to the asynchronous request with that message number, from the responder's address, on
    // the thread that delivers the reply to the sender's reply receiver.
    virtual void senderReceivedMessageResponse(const std::shared_ptr<TavSender>& sender, int messageNumber,
                                               const QString& fromTAVURL, const QByteArray& data) = 0;
    // Optional, and called by no endpoint; answers whether it is implemented.
    virtual bool newStatus(int status, const std::shared_ptr<TavSender>& sender) {
        (void)status;
        (void)sender;
        return false;
    }
};

} // namespace tavmesh
