/*
 * Checks how LocalNotificationCenter hands a notification to its presenter and falls back to a log
 * line when it cannot be shown. The presenter is shared by the whole process, so tests that set
 * one reset it to null at the end. RecordingPresenter stands in for a presenter with a fixed
 * answer. For the D-Bus presenter, PrivateBus starts a daemon, FakeNotifications plays the
 * desktop's service on it, and the calls come from a second thread while the test's thread serves
 * them. LogCapture shows whether the fallback was used.
 */
#include "platform/log/LogSink.h"
#include "platform/notify/DBusNotificationPresenter.h"
#include "platform/notify/LocalNotificationCenter.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using platform::DBusNotificationPresenter;
using platform::LocalNotification;
using platform::LocalNotificationCenter;

class RecordingPresenter : public platform::LocalNotificationPresenter {
public:
    explicit RecordingPresenter(bool answer) : answer_(answer) {}
    bool present(const LocalNotification& notification) override {
        // Recorded before the answer is given, so a refused notification is listed too.
        bodies << notification.alertBody;
        return answer_;
    }
    QStringList bodies;

private:
    bool answer_;
};

// A bus of the test's own: a dbus-daemon on a socket in a temporary folder.
class PrivateBus {
public:
    // Any failure leaves address_ empty, which the test checks before it connects.
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !dir_.isValid()) {
            return;
        }
        QFile config(dir_.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            return;
        }
        // The daemon makes its socket inside the temporary folder, and the policy lets a
        // connection own any name, which registerService needs later on.
        config.write(QStringLiteral(
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                         "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                         "eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n")
                         .arg(dir_.path())
                         .toUtf8());
        // Closing writes out the buffered text, so the daemon finds the whole configuration when
        // it starts.
        config.close();
        // With --nofork the daemon stays the direct child, so kill() in the destructor reaches it.
        // Descriptor 1 is its standard output, where the address is read from.
        process_.start(daemon, {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                QStringLiteral("--config-file=") + config.fileName()});
        // Waits for a complete line, so that half an address is not taken; trimmed() then removes
        // the line break.
        if (process_.waitForStarted(10000) &&
            waitUntil([this] { return process_.canReadLine(); }, std::chrono::seconds(10))) {
            address_ = QString::fromUtf8(process_.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    QString address() const { return address_; }

private:
    // Declared before process_, and so destroyed after it: the folder with the socket outlives the
    // daemon.
    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
};

// What the desktop's notification service is asked.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

public Q_SLOTS:
    // QtDBus finds this slot by its name and argument types, so both must match what the presenter
    // sends.
    uint Notify(const QString& application, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        std::lock_guard lock(mutex_);
        // One string per call, with fields parted by a bar. An empty field still shows as two bars
        // in a row, as the icon does in the expected lines.
        calls_ << QStringList{application,
                              QString::number(replaces),
                              icon,
                              summary,
                              body,
                              actions.join(','),
                              hints.value(QStringLiteral("sound-name")).toString(),
                              QString::number(timeout)}
                      .join('|');
        // The id of the notification: 1 for the first call, 2 for the second.
        return uint(calls_.size());
    }

private:
    mutable std::mutex mutex_;
    QStringList calls_;
};

// The presenter blocks for the answer, which this thread's loop must serve: it runs on a thread of its own.
void scheduleOnAnotherThread(const LocalNotification& notification) {
    // Atomic because the new thread writes it while this one polls it.
    std::atomic<bool> done{false};
    QThread* thread = QThread::create([&] {
        LocalNotificationCenter::scheduleLocalNotification(notification);
        done = true;
    });
    thread->start();
    // An EXPECT rather than an ASSERT, so that a timeout still reaches wait(). The thread holds
    // references to done and notification, and this function must not return before it has ended.
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    thread->wait();
    delete thread;
}

TEST(LocalNotification, TheChosenPresenterShowsAndAFailureIsLogged) {
    platform::LogCapture capture;
    auto presenter = std::make_shared<RecordingPresenter>(true);
    LocalNotificationCenter::setPresenter(presenter);
    LocalNotificationCenter::scheduleLocalNotification(
        {QStringLiteral("Bob asks to enter"), QStringLiteral("ok")});
    EXPECT_EQ(presenter->bodies, QStringList{"Bob asks to enter"});
    EXPECT_TRUE(capture.lines().isEmpty());

    auto failing = std::make_shared<RecordingPresenter>(false);
    // setPresenter returns the presenter it replaces.
    EXPECT_EQ(LocalNotificationCenter::setPresenter(failing), presenter);
    LocalNotificationCenter::scheduleLocalNotification({QStringLiteral("Room closed"), QString()});
    EXPECT_EQ(capture.lines(), QStringList{"Local notification: Room closed"});
    LocalNotificationCenter::setPresenter(nullptr);
}

TEST(LocalNotification, WithoutASessionBusALogLine) {
    // No socket exists at this path, so a connection to the session bus must fail. The setting
    // outlasts this test, but the next one connects to its own bus by address.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    platform::LogCapture capture;
    LocalNotificationCenter::scheduleLocalNotification({QStringLiteral("hello"), QStringLiteral("ok")});
    EXPECT_EQ(capture.lines(), QStringList{"Local notification: hello"});
}

TEST(LocalNotification, DesktopNotificationsOverDBus) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (scripts/install-deps) did not start";
    // Client and service are separately named connections; the same name would return the one
    // already open, and the calls would not pass between two peers.
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    ASSERT_TRUE(client.isConnected());
    LocalNotificationCenter::setPresenter(std::make_shared<DBusNotificationPresenter>(client));

    // Nobody serves notifications on this bus yet: the text goes to the log.
    platform::LogCapture capture;
    scheduleOnAnotherThread({QStringLiteral("unseen"), QString()});
    EXPECT_EQ(capture.lines(), QStringList{"Local notification: unseen"});
    // Emptied so that the check at the end covers just the two notifications the service answers.
    capture.clear();

    QDBusConnection service = QDBusConnection::connectToBus(bus.address(), QStringLiteral("service"));
    FakeNotifications desktop;
    // The object comes before the name, so whoever sees the name can already reach the object.
    ASSERT_TRUE(
        service.registerObject(DBusNotificationPresenter::kPath, &desktop, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(DBusNotificationPresenter::kService));
    scheduleOnAnotherThread({QStringLiteral("Bob asks to enter"), QStringLiteral("ok")});
    scheduleOnAnotherThread({QStringLiteral("Room closed"), QString()});
    const QString app = QCoreApplication::applicationName();
    // The action text "ok" arrives as the pair "default,ok", a key and its label. Without an
    // action text the list is empty. The application's name serves as both sender and summary,
    // with the alert text as body.
    EXPECT_EQ(desktop.calls(),
              (QStringList{app + "|0||" + app + "|Bob asks to enter|default,ok|message-new-instant|-1",
                           app + "|0||" + app + "|Room closed||message-new-instant|-1"}));
    EXPECT_TRUE(capture.lines().isEmpty());

    LocalNotificationCenter::setPresenter(nullptr);
    // Frees the names, so that a later connectToBus with them opens a new connection.
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

} // namespace
} // namespace tavmesh::test

#include "LocalNotificationTest.moc"
