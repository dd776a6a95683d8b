#pragma once

#include "server/ServerConfig.h"

#include <QString>

namespace tavmesh::test {

// The two kinds of user a server knows, for tests where one user must not act as another: the
// shared password login and a certificate login, each signed in over HTTP as a client would.
class TwoUsers {
public:
    static constexpr const char* kCertificateUser = "carol@example.org";

    // Before the server starts: the certificate user's PEM in a "users" folder beside the data
    // folder, named in the settings.
    static bool addCertificateUser(server::ServerConfig& config);
    // The session id of a login at the servlet's URL, or an empty text; caFile for HTTPS.
    static QString passwordLogin(const QString& url);
    static QString certificateLogin(const QString& url, const QString& caFile = {});
};

} // namespace tavmesh::test
