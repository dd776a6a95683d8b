// Sondrel itself as a room member in a process of its own: the program offscreen, on the fake sound
// device, with a profile of its own, driven by its self-test (--self-test ROLE:ROOM:USER); its
// stdout read line by line, its stderr kept in a file (never held up by a pipe nobody reads).
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <atomic>
#include <csignal>

namespace tavmesh::test {

class RoomProgram {
public:
    RoomProgram(const QString& resources, const QString& support, const QString& profile,
                const QString& selfTest)
        : RoomProgram(resources, support, profile, QStringList{QStringLiteral("--self-test"), selfTest}) {}
    // The program with these arguments after its profile's.
    RoomProgram(const QString& resources, const QString& support, const QString& profile,
                const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("TAVMESH_AUDIO_DEVICE"), QStringLiteral("fake"));
        environment.remove(QStringLiteral("TAVMESH_AUDIO_FAKE_SIGNAL"));
        environment.remove(QStringLiteral("TAVMESH_AUDIO_FAKE_RECORD"));
        environment.insert(QStringLiteral("TAVMESH_RESOURCES_DIR"), resources);
        environment.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), support);
        environment.insert(QStringLiteral("TAVMESH_DOCUMENTS_DIR"), support + QStringLiteral("/documents"));
        // The machine's journal is left alone.
        environment.insert(QStringLiteral("TAVMESH_JOURNAL_SOCKET"), QString());
        // As for the room peers: the TLS state left at exit is reported, not taken for a failure.
        environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("exitcode=0"));
        process_.setProcessEnvironment(environment);
        // One file each, also for two programs on one profile.
        static std::atomic<int> started{0};
        errorFile_ = support + QStringLiteral("/%1-%2.err").arg(profile).arg(++started);
        QDir().mkpath(support);
        process_.setStandardErrorFile(errorFile_);
        process_.start(QStringLiteral(SONDREL_PROGRAM), QStringList{QStringLiteral("--profile"), profile} + arguments);
    }
    ~RoomProgram() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    RoomProgram(const RoomProgram&) = delete;
    RoomProgram& operator=(const RoomProgram&) = delete;

    // Reads stdout until a line starts with the prefix: that line, or "(nothing)".
    QString waitFor(const QString& prefix, int timeout = 30000) {
        for (;;) {
            while (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(timeout)) {
                    return QStringLiteral("(nothing)");
                }
            }
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(prefix)) {
                return line;
            }
        }
    }
    qint64 processId() const { return process_.processId(); }
    bool signal(int number) {
        return process_.processId() > 0 && ::kill(pid_t(process_.processId()), number) == 0;
    }
    // The exit code, or -1 when the program has not ended within the time.
    int waitForEnd(int timeout) {
        if (!process_.waitForFinished(timeout)) {
            return -1;
        }
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QByteArray errors() const {
        QFile file(errorFile_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QProcess process_;
    QString errorFile_;
};

} // namespace tavmesh::test
