#pragma once

#include "server/ServerConfig.h"

#include <QString>

namespace tavmesh::test {

// tavmesh-server's settings for an end-to-end test: plain HTTP on an ephemeral loopback port, no
// HTTPS, a small pool, one shared login, its files in the test's folder.
inline server::ServerConfig loopbackServerConfig(const QString& dataDir, const QString& login,
                                                 const QString& password) {
    server::ServerConfig config;
    config.httpPort = 0;
    config.httpsPort = -1;
    config.threads = 2;
    config.login = login;
    config.password = password;
    config.dataDir = dataDir;
    return config;
}

} // namespace tavmesh::test
