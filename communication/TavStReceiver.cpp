/*
 * Takes binary messages from the streaming proxy and passes their content to the listener.
 * create() hands a new object to the base class to be started, and the start step overridden here
 * attaches the proxy plug-ins to the connection. Each delivery then comes back through
 * receivedMessage(), which decodes it and calls the listener.
 */
#include "communication/TavStReceiver.h"

#include "communication/CommStatus.h"
#include "communication/ProxyStManager.h"
#include "core/NetworkMessageBin.h"

namespace tavmesh {

namespace {
constexpr auto kClassName = "TavStReceiver";
constexpr auto kReceivedFunction = "-[TavStReceiver receivedMessage:]";
} // namespace

std::shared_ptr<TavStReceiver> TavStReceiver::create(const std::shared_ptr<TAVURL>& address,
                                                     const QString& proxyAddress,
                                                     const std::shared_ptr<CommunicationMode>& mode,
                                                     const std::shared_ptr<CommunicationOptions>& options,
                                                     const std::weak_ptr<ReceiverListener>& listener) {
    // Plain new is used because the constructor is protected and std::make_shared could not reach
    // it.
    return started(std::shared_ptr<TavStReceiver>(new TavStReceiver(address, proxyAddress, mode, options, listener)));
}

TavStReceiver::TavStReceiver(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                             const std::shared_ptr<CommunicationMode>& mode,
                             const std::shared_ptr<CommunicationOptions>& options,
                             const std::weak_ptr<ReceiverListener>& listener)
    : TavReceiver(QLatin1String(kClassName), address, proxyAddress, mode, options, listener) {}

int TavStReceiver::startReceivertWithOptions(const std::shared_ptr<CommunicationOptions>& options,
                                             const std::shared_ptr<MessageCallback>& callback) {
    const auto conn = connection();
    bool started = false;
    // There is no break after a success, so each proxy digit gets its own plug-in. With digits 1,
    // 3, 3 the 1 is skipped and two plug-ins are tried; one that starts is enough for success.
    for (int digit : conn->preferredCommMode()->modes()) {
        if (digit != CommunicationMode::kProxy) {
            continue; // the streaming receiver runs over the streaming proxy alone
        }
        const auto plugin = std::make_shared<ProxyStManager>();
        const int status = plugin->startReceiverForConnection(conn, options, callback);
        if (status == CommStatus::kSuccess) {
            // A plug-in joins the connection only once it has started; one that failed is
            // terminated and let go.
            conn->addPluginInterface(plugin);
            started = true;
        } else {
            plugin->terminate();
        }
    }
    return started ? CommStatus::kSuccess : CommStatus::kFailure;
}

bool TavStReceiver::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    if (!data) {
        return true;
    }
    if (data->msgData().isEmpty()) {
        log()->debugMessage(QLatin1String(kReceiveErrorLine), kReceivedFunction);
        return true;
    }
    // Bytes that do not decode to a message are dropped without a log line, and the answer is
    // still true.
    const auto message = NetworkMessageBin::create(data->msgData());
    if (!message) {
        return true;
    }
    // The listener is held weakly: if it is gone the message is dropped, otherwise the locked
    // pointer keeps it alive during the call. A message number that is not numeric arrives as 0,
    // and a missing first payload as a null byte array.
    if (const auto listener = getListner().lock()) {
        listener->receiverReceivedMessage(shared_from_this(), message->msgID().toInt(), message->senderId(),
                                          message->getPayloadRawWithIndex(0).value_or(QByteArray()));
    }
    return true;
}

} // namespace tavmesh
