#pragma once

#include "communication/CommunicationOptions.h"
#include "communication/MessageCallback.h"
#include "discovery/ResolvInfo.h"

#include <QByteArray>
#include <QList>
#include <memory>

namespace tavmesh {

class TavConnection;

// A transport plug-in. One object serves one endpoint, either as a sender's plug-in (after a
// successful startSenderForConnection) or as a receiver's (after startReceiverForConnection), never
// both; every start while it holds a role answers -5. Results are status codes (CommStatus).
class PluginInterface : public std::enable_shared_from_this<PluginInterface> {
public:
    virtual ~PluginInterface() = default;

    // 0 when the plug-in can send to the destinations.
    virtual int startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                         const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                         const std::shared_ptr<CommunicationOptions>& options) = 0;
    // One encoded message to every destination; 0 when it was handed over.
    virtual int sendData(const QByteArray& data) = 0;
    // The reply message's bytes, or a null array; only a duplex plug-in answers.
    virtual QByteArray sendSyncRequest(const QByteArray& data) = 0;
    // The reply on the request's own connection (the request's reqTag).
    virtual int sendSyncResponse(const QByteArray& data, int requestID) = 0;
    // Stops the plug-in's side, sender or receiver.
    virtual int terminate() = 0;
    // 0 when the plug-in receives for the connection's own address; from then on it hands everything
    // it receives to the callback, which it holds without owning it.
    virtual int startReceiverForConnection(const std::shared_ptr<TavConnection>& connection,
                                           const std::shared_ptr<CommunicationOptions>& options,
                                           const std::shared_ptr<MessageCallback>& callback) = 0;
    // Further destinations of a sender: a multicast plug-in answers these two...
    virtual int addMulticastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                                     const std::shared_ptr<TavConnection>& connection,
                                     const std::shared_ptr<CommunicationOptions>& options) = 0;
    virtual int addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                      const std::shared_ptr<TavConnection>& connection,
                                      const std::shared_ptr<CommunicationOptions>& options) = 0;
    // ... a unicast plug-in these two.
    virtual int addUnicastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                                   const std::shared_ptr<TavConnection>& connection,
                                   const std::shared_ptr<CommunicationOptions>& options) = 0;
    virtual int addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                    const std::shared_ptr<TavConnection>& connection,
                                    const std::shared_ptr<CommunicationOptions>& options) = 0;
    // A synchronous reply can come back on the request's own connection.
    virtual bool isDuplex() const = 0;
    virtual bool isBlocking() const = 0;
    // One plug-in reaches several destinations, added with the multicast operations.
    virtual bool isMulticast() const = 0;
};

} // namespace tavmesh
