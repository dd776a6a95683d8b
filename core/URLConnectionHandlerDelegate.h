#pragma once

#include <QByteArray>

namespace tavmesh {

class URLConnectionHandler;

// Every operation is optional.
class URLConnectionHandlerDelegate {
public:
    virtual ~URLConnectionHandlerDelegate() = default;
    // The size of the piece just received.
    virtual void connectionHandlerReceivedBytes(URLConnectionHandler& handler, qsizetype count) {
        (void)handler;
        (void)count;
    }
    // The whole body at the end; a null buffer after a failure.
    virtual void connectionHandlerReceivedURLResponse(URLConnectionHandler& handler, const QByteArray& data) {
        (void)handler;
        (void)data;
    }
};

} // namespace tavmesh
