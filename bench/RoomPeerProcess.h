// A member of the application's rooms in a process of its own (the end-to-end tests' room peer),
// driven line by line, for the benchmarks that time rooms between processes.
#pragma once

#ifdef TAVMESH_ROOM_PEER

#include "bench/BenchServer.h"
#include "broker/BrokerSenderAddress.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Plist.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tavmesh::bench {

class RoomPeerProcess {
public:
    static constexpr int kLineWait = 30000;

    // extra: more of the peer's environment (its fake microphone's signal, say).
    RoomPeerProcess(const QString& resources, const QString& support, const QProcessEnvironment& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TAVMESH_APP_SUPPORT_DIR", support);
        environment.insert("TAVMESH_DOCUMENTS_DIR", support + "/documents");
        environment.insert("TAVMESH_RESOURCES_DIR", resources);
        // The rooms' voice on the fake sound device: the same on every machine.
        environment.insert("TAVMESH_AUDIO_DEVICE", "fake");
        environment.insert(extra);
        process_.setProcessEnvironment(environment);
        // The peer's log lines are not part of the figures.
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral(TAVMESH_ROOM_PEER), {});
    }
    ~RoomPeerProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("exit\n");
            process_.closeWriteChannel();
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    RoomPeerProcess(const RoomPeerProcess&) = delete;
    RoomPeerProcess& operator=(const RoomPeerProcess&) = delete;

    // Until a line that starts with the prefix: that line, or a null text when none came within
    // the wait.
    QString waitForLine(const QString& prefix, int wait = kLineWait) {
        for (;;) {
            const QString line = nextLine(wait);
            if (line.isNull() || line.startsWith(prefix)) {
                return line;
            }
        }
    }
    bool waitFor(const QString& prefix, int wait = kLineWait) { return !waitForLine(prefix, wait).isNull(); }
    // Until a line that starts with each prefix came, in whatever order (an owner's own admission
    // may come before the answer to its "open"); each wait as long as one line's.
    bool waitForAll(QStringList prefixes, int wait = kLineWait) {
        while (!prefixes.isEmpty()) {
            const QString line = nextLine(wait);
            if (line.isNull()) {
                return false;
            }
            prefixes.removeIf([&line](const QString& prefix) { return line.startsWith(prefix); });
        }
        return true;
    }
    // Written through at once: a wait on another peer would not flush it.
    void send(const QString& lines) {
        process_.write((lines + "\n").toUtf8());
        process_.waitForBytesWritten(kLineWait);
    }

private:
    // The next line, or a null text when none came within the wait.
    QString nextLine(int wait) {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(wait)) {
                return {};
            }
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

    QProcess process_;
};

// The settings file, readable by its owner only, as the application wants it.
inline bool writePlist(const QString& path, const QVariantMap& values) {
    return platform::OwnerOnlyFile::write(path, platform::Plist::toXml(values));
}

// The server for rooms, not started yet: its shared login an e-mail address, as the broker wants
// of subscribers, and a broker sender address; config gets its settings. Null when it could not
// be made.
inline std::unique_ptr<server::TavmeshServer> createRoomServer(const QString& resources, server::ServerConfig* config) {
    return createServer(resources, [config](server::ServerConfig& c) {
        c.login = QStringLiteral("bench@example.org");
        c.brokerSenderAddress = BrokerSenderAddress::forAccount("broker@example.org");
        *config = c;
    });
}

// The room peers' settings beside the root certificate, for the server at base (with a closing
// "/"), signing in with its shared login.
inline bool writeRoomSettings(const QString& resources, const QString& base, const server::ServerConfig& config) {
    return writePlist(resources + "/tavmesh.plist", {{"ProxyURL", base + "proxy"},
                                                     {"RepositoryURL", base + "repository"},
                                                     {"BrokerURL", base + "broker"},
                                                     {"DiscoScope", "SDP_SCOPE_NET_REMOTE"},
                                                     {"NamingScope", "SDP_SCOPE_NET_REMOTE"},
                                                     {"EXCommMode", "COMM_MODE_PROXY"},
                                                     {"brokerSenderAddress", config.brokerSenderAddress}}) &&
           writePlist(resources + "/sondrel.plist", {{"RepositoryLogin", config.login},
                                                     {"RepositoryPassword", config.password},
                                                     {"MailDomain", "bench.example.org"},
                                                     {"ConnectivityProbeURL", base + "probe"}});
}

} // namespace tavmesh::bench

#endif
