#pragma once

#include <QString>

namespace tavmesh::server {

// Makes the server's TLS files in a folder: a root certificate, written as "BrenhavenCA.pem" for
// the clients, and a certificate for localhost, 127.0.0.1 and ::1 issued by it ("server.pem",
// with its key "server-key.pem", readable by the owner only). The root's key is not kept. A root
// already in the folder is replaced only when asked: clients that hold it would stop trusting the
// server.
class CertificateGenerator {
public:
    static constexpr const char* kRootFileName = "BrenhavenCA.pem";
    static constexpr const char* kServerCertificateFileName = "server.pem";
    static constexpr const char* kServerKeyFileName = "server-key.pem";

    static bool generate(const QString& folder, QString* error = nullptr, bool replaceRoot = false);
};

} // namespace tavmesh::server
