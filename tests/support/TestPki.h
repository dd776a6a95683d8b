#pragma once

#include <QByteArray>
#include <QString>

namespace tavmesh::test {

struct PemPair {
    QByteArray certificate;
    QByteArray privateKey;
};

// Certificates and keys made at test time, once per process (RSA generation is slow).
class TestPki {
public:
    static const TestPki& shared();

    PemPair root;            // self-signed CA
    PemPair server;          // by root, for localhost, 127.0.0.1, ::1
    PemPair expiredServer;   // by root, loopback names, validity ended yesterday
    PemPair foreignRoot;     // another self-signed CA
    PemPair foreignServer;   // by foreignRoot, loopback names
    PemPair wrongHostServer; // by root, names only other.invalid
    PemPair intermediate;    // CA issued by root
    PemPair chainedServer;   // by intermediate, loopback names
    PemPair user;            // by root, a user's certificate (the server's key)

    // The user's identity as PKCS#12 files protected by kPkcs12Password: current encryption
    // (AES-256, SHA-256 MAC) and the old one (RC2 for certificates, 3DES for the key, SHA-1 MAC).
    static constexpr const char* kPkcs12Password = "fixture-pass";
    QByteArray userPkcs12;
    QByteArray userPkcs12Legacy;
    // A PKCS#12 file holding only the root certificate, no key.
    QByteArray certificateOnlyPkcs12;

    // The root written as a PEM file in a temporary folder that lives as long as the process.
    QByteArray rootPath() const;

private:
    TestPki();
    QString dir_;
};

} // namespace tavmesh::test
