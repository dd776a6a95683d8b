/*
 * Passes the events of one URL connection on to a weakly held delegate: start of response, data
 * pieces, then finish or failure. The delegate is locked anew for each event, so once it is gone
 * the event is dropped without error. Cancelling is only a flag, which the response and data
 * callbacks turn into a cancel of the connection.
 */
#include "core/PartialURLConnectionHandler.h"

#include "platform/net/UrlConnection.h"

namespace tavmesh {

PartialURLConnectionHandler::PartialURLConnectionHandler(
    const std::weak_ptr<PartialURLConnectionHandlerDelegate>& delegate, const QString& connectionTag)
    : HTTPSConnectionHandler(connectionTag, QStringLiteral("PartialURLConnectionHandler")),
      _delegate(delegate) {}

// Neither statusCode nor isHttp reaches the delegate, so it cannot tell an error status from a
// success here.
void PartialURLConnectionHandler::connectionDidReceiveResponse(platform::UrlConnection& connection,
                                                               int statusCode, bool isHttp) {
    (void)statusCode;
    (void)isHttp;
    if (auto delegate = _delegate.lock()) {
        delegate->partialConnectionHandlerStartedResponse(*this);
    }
    // Tested after the delegate call, so a cancel() made inside that callback stops the connection
    // at this same event.
    if (_cancel) {
        connection.cancel();
    }
}

void PartialURLConnectionHandler::connectionDidReceiveData(platform::UrlConnection& connection,
                                                           const QByteArray& data) {
    if (auto delegate = _delegate.lock()) {
        delegate->partialConnectionHandlerReceivedBytes(*this, data);
    }
    if (_cancel) {
        connection.cancel();
    }
}

void PartialURLConnectionHandler::connectionDidFinishLoading(platform::UrlConnection& connection) {
    (void)connection;
    if (auto delegate = _delegate.lock()) {
        delegate->partialConnectionHandlerFinishedResponse(*this);
    }
}

void PartialURLConnectionHandler::connectionDidFailWithError(platform::UrlConnection& connection,
                                                             const QString& error) {
    (void)connection;
    // Logged before the delegate is looked up, so the failure leaves a trace even when nobody is
    // listening.
    log()->errorMessage(QStringLiteral("Error loading URL: %1").arg(error),
                        "-[PartialURLConnectionHandler connection:didFailWithError:]");
    if (auto delegate = _delegate.lock()) {
        delegate->partialConnectionHandlerFailedWithError(*this, error);
    }
}

} // namespace tavmesh
