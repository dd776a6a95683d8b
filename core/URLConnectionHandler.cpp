/*
 * Gathers a URL response in memory and reports to a weakly held delegate. Each response empties
 * the buffer, each piece is appended and its size reported, and the end hands over the whole body
 * or, after a failure, a null buffer.
 */
#include "core/URLConnectionHandler.h"

#include "platform/net/UrlConnection.h"

namespace tavmesh {

URLConnectionHandler::URLConnectionHandler(const std::weak_ptr<URLConnectionHandlerDelegate>& delegate,
                                           const QString& connectionTag)
    : HTTPSConnectionHandler(connectionTag, QStringLiteral("URLConnectionHandler")), _receivedData(""),
      _delegate(delegate) {}

void URLConnectionHandler::connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                                        bool isHttp) {
    (void)statusCode;
    (void)isHttp;
    // A further response on the same connection discards the bytes of the one before. The buffer
    // is empty but not null, so a response without a body still differs from a failure.
    _receivedData = QByteArray("");
    if (_cancel) {
        connection.cancel();
    }
}

void URLConnectionHandler::connectionDidReceiveData(platform::UrlConnection& connection,
                                                    const QByteArray& data) {
    // Appended before the delegate hears of it: after pieces of 3 and 5 bytes it is told 5 while
    // receivedData() holds 8.
    _receivedData.append(data);
    if (auto delegate = _delegate.lock()) {
        delegate->connectionHandlerReceivedBytes(*this, data.size());
    }
    // Tested after the delegate call, so a delegate that cancels from inside it stops the
    // connection at this very piece.
    if (_cancel) {
        connection.cancel();
    }
}

void URLConnectionHandler::connectionDidFinishLoading(platform::UrlConnection& connection) {
    (void)connection;
    if (auto delegate = _delegate.lock()) {
        delegate->connectionHandlerReceivedURLResponse(*this, _receivedData);
    }
}

void URLConnectionHandler::connectionDidFailWithError(platform::UrlConnection& connection,
                                                      const QString& error) {
    (void)connection;
    log()->errorMessage(QStringLiteral("Error loading URL: %1").arg(error),
                        "-[URLConnectionHandler connection:didFailWithError:]");
    if (auto delegate = _delegate.lock()) {
        delegate->connectionHandlerReceivedURLResponse(*this, QByteArray());
    }
}

} // namespace tavmesh
