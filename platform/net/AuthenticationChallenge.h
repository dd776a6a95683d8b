#pragma once

#include "platform/net/ServerTrust.h"

namespace tavmesh::platform {

enum class AuthenticationMethod { ServerTrust };

// The server-trust challenge of one TLS handshake. It is answered during the delegate's call:
// useCredential() accepts the server, cancel() (or no answer) refuses it and fails the connection.
class AuthenticationChallenge {
public:
    explicit AuthenticationChallenge(ServerTrust trust) : trust_(std::move(trust)) {}

    AuthenticationMethod authenticationMethod() const { return AuthenticationMethod::ServerTrust; }
    const ServerTrust& serverTrust() const { return trust_; }

    void useCredential() {
        ++answers_;
        accepted_ = true;
    }
    void cancel() {
        ++answers_;
        accepted_ = false;
    }
    bool accepted() const { return accepted_; }
    int answerCount() const { return answers_; }

private:
    ServerTrust trust_;
    bool accepted_ = false;
    int answers_ = 0;
};

} // namespace tavmesh::platform
