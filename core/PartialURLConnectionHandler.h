/*
 * Declares a connection handler that streams a response to a delegate and can be cancelled through
 * a flag read in its callbacks.
 */
#pragma once

#include "core/HTTPSConnectionHandler.h"
#include "core/PartialURLConnectionHandlerDelegate.h"

#include <atomic>
#include <memory>

namespace tavmesh {

// Hands each piece of a response to its delegate as it arrives.
class PartialURLConnectionHandler : public HTTPSConnectionHandler {
public:
    PartialURLConnectionHandler(const std::weak_ptr<PartialURLConnectionHandlerDelegate>& delegate,
                                const QString& connectionTag);

    std::weak_ptr<PartialURLConnectionHandlerDelegate> delegate() const { return _delegate; }
    void setDelegate(const std::weak_ptr<PartialURLConnectionHandlerDelegate>& delegate) {
        _delegate = delegate;
    }

    // The connection is cancelled at its next response or data piece.
    void cancel() { _cancel = true; }
    // Tells that cancelling was requested, not that the connection has already stopped.
    bool isCancelled() const { return _cancel; }

    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                      bool isHttp) override;
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override;

private:
    // Weak, so the handler does not keep its delegate alive; whoever owns the delegate must hold
    // it as long as events are wanted.
    std::weak_ptr<PartialURLConnectionHandlerDelegate> _delegate;
    // Atomic, so cancel() may be called from a thread other than the one delivering the callbacks.
    std::atomic<bool> _cancel{false};
};

} // namespace tavmesh
