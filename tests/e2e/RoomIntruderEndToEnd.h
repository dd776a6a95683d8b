// Rooms between processes on a server where a second user has a certificate login of its own, to
// sign in as and work against the rooms with (RoomIntruder).
#pragma once

#include "server/login/CertificateGenerator.h"
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/e2e/RoomIntruder.h"
#include "tests/server/TwoUsers.h"

#include <QDir>
#include <gtest/gtest.h>

namespace tavmesh::test {

class RoomIntruderEndToEnd : public RoomEndToEnd {
protected:
    void configureServer(server::ServerConfig& config) override {
        ASSERT_TRUE(TwoUsers::addCertificateUser(config));
    }
    // The server's address with a closing "/".
    QString base() const { return QStringLiteral("https://localhost:%1/").arg(server_->httpsPort()); }
    // The root certificate the server's clients trust.
    QString caFile() const {
        return QDir(dir_.filePath("resources")).filePath(server::CertificateGenerator::kRootFileName);
    }
    // The second user, signed in.
    RoomIntruder intruder() {
        RoomIntruder carol(base(), caFile());
        EXPECT_TRUE(carol.signIn());
        return carol;
    }
};

} // namespace tavmesh::test
