#pragma once

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <unistd.h>

namespace tavmesh::bench {

// A proxy as a child process: tavmesh-server, or a benchmark program as its own minimal relay; its
// HTTP port is read from its output.
class ProxyProcess {
public:
    ~ProxyProcess() { stop(); }

    // How the server shares its connections: as a deployment would, or all of them open to the load's
    // one login on one address.
    enum class Shares { Default, ForTheLoad };

    // tavmesh-server on loopback over HTTP, with a configuration of its own.
    bool startServer(const QString& serverProgram, const QString& login, const QString& password, int threads,
                     Shares shares = Shares::ForTheLoad) {
        const QString configPath = dir_.filePath("server.conf");
        QFile config(configPath);
        // Owner-only: the server refuses a password others may read.
        if (!config.open(QIODevice::WriteOnly) ||
            !config.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            return false;
        }
        config.write(QStringLiteral("address = 127.0.0.1\nhttpPort = 0\nthreads = %4\nlogin = %1\n"
                                    "password = %2\ndataDir = %3\nlogLevel = INFO\n")
                         .arg(login, password, dir_.filePath("data"))
                         .arg(threads)
                         .toUtf8());
        if (shares == Shares::ForTheLoad) {
            // Every client of the load is one login on the loopback address, which a deployment
            // would see as thousands of people behind one address: neither holds a share.
            config.write("maxConnectionsPerAddress = 10000\nmaxConnectionsPerLogin = 10000\n");
        }
        config.close();
        return start(serverProgram, {QStringLiteral("--config"), configPath});
    }

    bool start(const QString& program, const QStringList& arguments) {
        using Clock = std::chrono::steady_clock;
        const QString logPath = dir_.filePath("proxy.log");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(logPath);
        process_.start(program, arguments);
        static const QRegularExpression portLine(QStringLiteral("HTTP port (\\d+)"));
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && process_.state() != QProcess::NotRunning && port_ == 0) {
            process_.waitForFinished(50);
            QFile log(logPath);
            if (log.open(QIODevice::ReadOnly)) {
                const auto match = portLine.match(QString::fromUtf8(log.readAll()));
                if (match.hasMatch()) {
                    port_ = quint16(match.captured(1).toUInt());
                }
            }
        }
        return port_ != 0;
    }

    // Ends the child and waits for it, so that its CPU counts among the ended children's.
    void stop() {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    quint16 port() const { return port_; }
    qint64 pid() const { return process_.processId(); }

    // The child's CPU so far, in seconds, from /proc; zeros when it cannot be read.
    struct Cpu {
        double user = 0;
        double system = 0;
    };
    Cpu cpu() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
        if (!stat.open(QIODevice::ReadOnly)) {
            return {};
        }
        // The fields after the command's name, which is in parentheses and may hold spaces:
        // utime and stime are the 12th and 13th of them, in clock ticks.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) {
            return {};
        }
        const double tick = double(::sysconf(_SC_CLK_TCK));
        return {fields[11].toDouble() / tick, fields[12].toDouble() / tick};
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
};

} // namespace tavmesh::bench
