/*
 * Declares the connection handler that buffers a response for a delegate, which it does not keep
 * alive. The connection callbacks fill the buffer, while a cancel request only sets a flag that
 * those callbacks act on later.
 */
#pragma once

#include "core/HTTPSConnectionHandler.h"
#include "core/URLConnectionHandlerDelegate.h"

#include <QByteArray>
#include <atomic>
#include <memory>

namespace tavmesh {

// Collects a whole response body and hands it to its delegate at the end.
class URLConnectionHandler : public HTTPSConnectionHandler {
public:
    URLConnectionHandler(const std::weak_ptr<URLConnectionHandlerDelegate>& delegate,
                         const QString& connectionTag);

    // The copy shares its bytes with the buffer until one of them changes, so later pieces do not
    // alter what a caller already took.
    QByteArray receivedData() const { return _receivedData; }
    void setReceivedData(const QByteArray& data) { _receivedData = data; }
    std::weak_ptr<URLConnectionHandlerDelegate> delegate() const { return _delegate; }
    void setDelegate(const std::weak_ptr<URLConnectionHandlerDelegate>& delegate) { _delegate = delegate; }
    bool receivePartialResults() const { return _receivePartialResults; }
    void setReceivePartialResults(bool value) { _receivePartialResults = value; }

    // The connection is cancelled at its next response or data piece.
    void cancel() { _cancel = true; }
    bool isCancelled() const { return _cancel; }

    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                      bool isHttp) override;
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override;

private:
    QByteArray _receivedData;
    // Locked anew for each report; once the delegate is gone, the bytes are still gathered but
    // nobody is told.
    std::weak_ptr<URLConnectionHandlerDelegate> _delegate;
    // Atomic, so cancel() may come from a thread other than the one running the callbacks. No
    // method clears it: a cancelled handler stays cancelled.
    std::atomic<bool> _cancel{false};
    bool _receivePartialResults = false;
};

} // namespace tavmesh
