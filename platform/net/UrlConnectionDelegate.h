#pragma once

#include "platform/net/AuthenticationChallenge.h"

#include <QByteArray>
#include <QString>

namespace tavmesh::platform {

class UrlConnection;

// Receives the events of a connection on the event loop of the thread that started it. Every
// operation is optional. The two trust operations run during the TLS handshake: they must answer
// at once, without starting, waiting for or cancelling connections.
class UrlConnectionDelegate {
public:
    virtual ~UrlConnectionDelegate() = default;

    virtual bool connectionCanAuthenticateAgainstProtectionSpace(UrlConnection& connection,
                                                                 AuthenticationMethod method) {
        (void)connection;
        (void)method;
        return false;
    }
    virtual void connectionDidReceiveAuthenticationChallenge(UrlConnection& connection,
                                                             AuthenticationChallenge& challenge) {
        (void)connection;
        challenge.cancel();
    }
    virtual void connectionDidReceiveResponse(UrlConnection& connection, int statusCode, bool isHttp) {
        (void)connection;
        (void)statusCode;
        (void)isHttp;
    }
    virtual void connectionDidReceiveData(UrlConnection& connection, const QByteArray& data) {
        (void)connection;
        (void)data;
    }
    virtual void connectionDidFinishLoading(UrlConnection& connection) { (void)connection; }
    virtual void connectionDidFailWithError(UrlConnection& connection, const QString& error) {
        (void)connection;
        (void)error;
    }
};

} // namespace tavmesh::platform
