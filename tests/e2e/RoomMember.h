// One of Sondrel's room members as a process of its own: a room peer signed in as the
// application signs in, its printed lines read as they come.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>

namespace tavmesh::test {

inline constexpr int kWait = 30000;

// One member: a room peer with folders of its own; the lines it prints are read as they come.
class Member {
public:
    // The extra environment names the member's sound device; by default the fake one, with no
    // signal on its microphone and nothing recorded. With its errors kept, what the member writes
    // on stderr is kept for errors() instead of shown.
    Member(const QString& name, const QString& resources, const QString& support,
           const QProcessEnvironment& extra = {}, bool keepErrors = false)
        : name_(name) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TAVMESH_AUDIO_DEVICE"), QStringLiteral("fake"));
        environment.remove(QStringLiteral("TAVMESH_AUDIO_FAKE_SIGNAL"));
        environment.remove(QStringLiteral("TAVMESH_AUDIO_FAKE_RECORD"));
        environment.insert(extra);
        environment.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), support);
        environment.insert(QStringLiteral("TAVMESH_DOCUMENTS_DIR"), support + QStringLiteral("/documents"));
        environment.insert(QStringLiteral("TAVMESH_RESOURCES_DIR"), resources);
        // A signed-in process leaves its HTTPS connections' TLS state behind at exit (under the
        // leak checker, with or without a room): reported, but not taken for the peer's failure.
        environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("exitcode=0"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVMESH_E2E_ROOM_PEER), {});
    }
    ~Member() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Reads lines until one starts with the prefix; the callbacks read on the way are kept.
    QString waitFor(const QString& prefix, int timeout = kWait) {
        for (;;) {
            while (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(timeout)) {
                    return QStringLiteral("(nothing)");
                }
            }
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(QLatin1String("callback "))) {
                callbacks_ << line.mid(9);
            } else if (line.startsWith(QLatin1String("notification "))) {
                notifications_ << line.mid(13);
            }
            if (line.startsWith(prefix)) {
                return line;
            }
        }
    }
    void send(const QString& lines) { process_.write((lines + QLatin1Char('\n')).toUtf8()); }
    QString ask(const QString& command, const QString& answerPrefix) {
        send(command);
        return waitFor(answerPrefix);
    }
    // Reads whatever the member prints within the time, keeping its callbacks.
    void settle(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                if (line.startsWith(QLatin1String("callback "))) {
                    callbacks_ << line.mid(9);
                } else if (line.startsWith(QLatin1String("notification "))) {
                    notifications_ << line.mid(13);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            process_.waitForReadyRead(int(left.count()));
        }
    }
    // Until the callback was seen (now or before) as many times as asked.
    bool waitForCallbackCount(const QString& callback, int count) {
        while (callbacks_.count(callback) < count) {
            if (waitFor(QStringLiteral("callback ")) == QLatin1String("(nothing)")) {
                return false;
            }
        }
        return true;
    }
    // Until the callback was seen (now or before).
    bool waitForCallback(const QString& callback) {
        while (!callbacks_.contains(callback)) {
            if (waitFor(QStringLiteral("callback ")) == QLatin1String("(nothing)")) {
                return false;
            }
        }
        return true;
    }
    // Signs in as the user and opens the room; the member address.
    QString enter(const QString& room, const QString& extra = {}) {
        EXPECT_EQ(waitFor("ready"), "ready");
        if (!extra.isEmpty()) {
            send(extra);
        }
        send(QStringLiteral("signin %1 %2\nopen %3").arg(name_, device_.isNull() ? "dev-" + name_ : device_, room));
        const QString signedIn = waitFor("signed in");
        EXPECT_TRUE(signedIn.startsWith("signed in ")) << signedIn.toStdString();
        login_ = signedIn.mid(10);
        const QString opened = waitFor("open");
        EXPECT_TRUE(opened.startsWith("opened ")) << opened.toStdString();
        address_ = opened.section(QLatin1Char(' '), 2);
        return address_;
    }
    QStringList members() { return ask("members", "members ").mid(8).split(QLatin1Char(','), Qt::SkipEmptyParts); }
    QString state() { return ask("state", "state "); }
    // Asks for the state until the room is torn down, within 30 s: a member hears of its rejection,
    // the close or the owner's silence before its delivering thread has torn the room down.
    bool waitForTornDown() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        for (;;) {
            const QString now = state();
            if (now.endsWith(QLatin1String("torn=1"))) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << name_.toStdString() << " is in " << now.toStdString();
                return false;
            }
            QThread::msleep(50);
        }
    }
    // Asks for the member list until it is the expected one (sorted), within the time.
    bool waitForMembers(QStringList expected, int timeout = kWait) {
        expected.sort();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            QStringList now = members();
            now.sort();
            if (now == expected) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << name_.toStdString() << " has " << now.join(' ').toStdString();
                return false;
            }
            QThread::msleep(50);
        }
    }
    // Gone as a killed process goes: it leaves nothing and tells nobody.
    void kill() {
        process_.kill();
        process_.waitForFinished(kWait);
    }
    // Stops the process where it stands and lets it go on again, as a phone out of reach for a while.
    bool suspend() { return process_.processId() > 0 && ::kill(pid_t(process_.processId()), SIGSTOP) == 0; }
    bool resume() { return process_.processId() > 0 && ::kill(pid_t(process_.processId()), SIGCONT) == 0; }
    int exit() {
        process_.write("exit\n");
        process_.closeWriteChannel();
        return process_.waitForFinished(kWait) ? process_.exitCode() : -1;
    }
    // The device id enter signs in with (by default "dev-<name>"; "kept": the one its folder keeps,
    // as the program keeps it).
    void setDevice(const QString& device) { device_ = device; }
    const QString& address() const { return address_; }
    // The login the member signed in with (enter).
    const QString& login() const { return login_; }
    QStringList callbacks() const { return callbacks_; }
    // The local notifications seen so far: "<text key> <arguments>".
    QStringList notifications() const { return notifications_; }
    // What the member wrote on stderr so far, with its errors kept.
    QByteArray errors() {
        errors_ += process_.readAllStandardError();
        return errors_;
    }

private:
    const QString name_;
    QProcess process_;
    QStringList callbacks_;
    QStringList notifications_;
    QString address_;
    QString login_;
    QString device_;
    QByteArray errors_;
};

} // namespace tavmesh::test
