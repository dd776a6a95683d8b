#pragma once

#include "communication/TavReceiver.h"

namespace tavmesh {

// The streaming receiver: a receiver whose stream proxy plug-ins hand it binary messages, each of
// which goes to its listener as a one-way message (no acceptance asked, type and operation not
// looked at). Made only through the communication manager, started as it is made.
//
// Threads: messages are delivered on the thread that serves the download, the one that made the
// receiver (normally the adaptation thread); statuses come on the main thread.
class TavStReceiver : public TavReceiver {
public:
    static constexpr const char* kReceiveErrorLine = "Error receiving message from connection";

    // A started receiver on the streaming proxy address, or nothing.
    static std::shared_ptr<TavStReceiver> create(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                                 const std::shared_ptr<CommunicationMode>& mode,
                                                 const std::shared_ptr<CommunicationOptions>& options,
                                                 const std::weak_ptr<ReceiverListener>& listener);

    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;

protected:
    TavStReceiver(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                  const std::shared_ptr<CommunicationMode>& mode, const std::shared_ptr<CommunicationOptions>& options,
                  const std::weak_ptr<ReceiverListener>& listener);
    // A stream proxy plug-in for each digit 3 of the mode; 0 when one started (answered "0").
    int startReceivertWithOptions(const std::shared_ptr<CommunicationOptions>& options,
                                  const std::shared_ptr<MessageCallback>& callback) override;
};

} // namespace tavmesh
