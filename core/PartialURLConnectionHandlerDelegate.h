/*
 * Defines the callbacks for a streamed response, with empty bodies so that an implementer
 * overrides just the events it needs.
 */
#pragma once

#include <QByteArray>
#include <QString>

namespace tavmesh {

// Declared rather than included, because the handler's header includes this one.
class PartialURLConnectionHandler;

// Every operation is optional.
class PartialURLConnectionHandlerDelegate {
public:
    virtual ~PartialURLConnectionHandlerDelegate() = default;
    virtual void partialConnectionHandlerStartedResponse(PartialURLConnectionHandler& handler) {
        (void)handler;
    }
    // May come several times per response; data holds one piece, not everything received so far.
    virtual void partialConnectionHandlerReceivedBytes(PartialURLConnectionHandler& handler,
                                                       const QByteArray& data) {
        (void)handler;
        (void)data;
    }
    virtual void partialConnectionHandlerFinishedResponse(PartialURLConnectionHandler& handler) {
        (void)handler;
    }
    virtual void partialConnectionHandlerFailedWithError(PartialURLConnectionHandler& handler,
                                                         const QString& error) {
        (void)handler;
        (void)error;
    }
};

} // namespace tavmesh
