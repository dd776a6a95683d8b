#include "tests/app/ui/UiFixture.h"

#include "app/model/AppSettings.h"
#include "app/model/GlobalClass.h"
#include "app/ui/ApplicationProfile.h"
#include "app/ui/CreateChannelViewController.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/Localizable.h"
#include "core/Tavmesh.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"
#include "broker/BrokerSenderAddress.h"
#include "server/ServerConfig.h"
#include "server/ServerServices.h"
#include "server/proxy/ProxyService.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestRootTrust.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace sondrel::test {

using tavmesh::platform::Paths;

namespace {

void writeFile(const QString& path, const QByteArray& contents) {
    ASSERT_TRUE(tavmesh::platform::OwnerOnlyFile::write(path, contents));
}

QByteArray plist(const QList<std::pair<QString, QString>>& values) {
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : values) {
        text += "\t<key>" + key.toUtf8() + "</key>\n\t<string>" + value.toUtf8() + "</string>\n";
    }
    return text + "</dict>\n</plist>\n";
}

} // namespace

double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void UiFixture::setUpWith(bool withServer, const QString& settingsPassword) {
    ASSERT_TRUE(dir_.isValid());
    tavmesh::test::installTestRootTrust();
    Paths::setOverride(Paths::Kind::ApplicationSupport, dir_.filePath(QStringLiteral("support")));
    Paths::setOverride(Paths::Kind::Documents, dir_.filePath(QStringLiteral("documents")));
    const QString resources = Paths::resourcesDir();

    int port = 1; // nothing listens there
    const QString sender = tavmesh::BrokerSenderAddress::forAccount(QStringLiteral("broker@example.org"));
    if (withServer) {
        const auto& pki = tavmesh::test::TestPki::shared();
        writeFile(dir_.filePath(QStringLiteral("server.pem")), pki.server.certificate);
        writeFile(dir_.filePath(QStringLiteral("server-key.pem")), pki.server.privateKey);
        tavmesh::server::ServerConfig config;
        config.addresses = {QStringLiteral("127.0.0.1")};
        config.httpPort = -1;
        config.httpsPort = 0;
        config.threads = 4;
        config.tlsCertificate = dir_.filePath(QStringLiteral("server.pem"));
        config.tlsKey = dir_.filePath(QStringLiteral("server-key.pem"));
        config.login = QLatin1String(kLogin);
        config.password = QLatin1String(kPassword);
        config.dataDir = dir_.filePath(QStringLiteral("server-data"));
        // Personal logins: "<login>.pem" files put there by the test.
        config.userCertificates = usersFolder();
        ASSERT_TRUE(QDir().mkpath(config.userCertificates));
        config.brokerSenderAddress = sender;
        config.logLevel = QStringLiteral("ERROR");
        server_ = tavmesh::server::TavmeshServer::create(config);
        ASSERT_TRUE(server_);
        tavmesh::server::ServerServices::Options options;
        options.proxy.receivers.pollDuration = std::chrono::milliseconds(500);
        services_ = tavmesh::server::ServerServices::install(*server_, config, options);
        ASSERT_TRUE(server_->start());
        port = server_->httpsPort();
    }
    const QString url = QStringLiteral("https://localhost:%1").arg(port);
    writeFile(resources + QStringLiteral("/tavmesh.plist"),
              plist({{QStringLiteral("Debug"), QStringLiteral("WARN")},
                     {QStringLiteral("EXCommMode"), QStringLiteral("COMM_MODE_PROXY")},
                     {QStringLiteral("ProxyURL"), url + QStringLiteral("/proxy")},
                     {QStringLiteral("RepositoryURL"), url + QStringLiteral("/repository")},
                     {QStringLiteral("BrokerURL"), url + QStringLiteral("/broker")},
                     {QStringLiteral("brokerSenderAddress"), sender},
                     {QStringLiteral("DiscoScope"), QStringLiteral("SDP_SCOPE_NET_REMOTE")},
                     {QStringLiteral("NamingScope"), QStringLiteral("SDP_SCOPE_NET_REMOTE")}}));
    writeFile(resources + QStringLiteral("/sondrel.plist"),
              plist({{QStringLiteral("RepositoryLogin"), QLatin1String(kLogin)},
                     {QStringLiteral("RepositoryPassword"), settingsPassword},
                     {QStringLiteral("MailDomain"), QLatin1String(kDomain)},
                     {QStringLiteral("ConnectivityProbeURL"), url + QStringLiteral("/probe")}}));

    Room::setVoiceManagerFactory([this](const QString& roomName, const VoiceIdentity& identity,
                                        const std::weak_ptr<RoomCallback>& callback, const std::weak_ptr<VoiceRoom>& room) {
        auto made = std::make_shared<FakeVoice>(roomName, identity, callback);
        voice_ = made;
        // The receiver is up at once: the room announces itself, as after a real receiver's start.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [room] {
                if (auto r = room.lock()) {
                    r->connectSelf();
                }
            },
            Qt::QueuedConnection);
        return made;
    });
    ApplicationProfile::setDeviceID(QLatin1String(kDevice));
    Localizable::installTranslations();
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->didFinishLaunchingWithOptions();
    ASSERT_TRUE(waitUntil([this] { return loginScreen() != nullptr; }));
}

void UiFixture::TearDown() {
    if (auto room = GlobalClass::sharedGlobalClass()->currentRoom()) {
        room->leaveRoom();
    }
    delegate_.reset();
    QCoreApplication::processEvents();
    tavmesh::Tavmesh::stop();
    server_.reset();
    Room::setVoiceManagerFactory({});
    // What the next test in this process must find as it was.
    GlobalClass::forgetSharedGlobalClass();
    Localizable::removeTranslations();
    AppSettings::forgetLoaded();
    ApplicationProfile::setDeviceID(QString());
    Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
    Paths::setOverride(Paths::Kind::Documents, QString());
    Paths::setOverride(Paths::Kind::Resources, QString());
}

QString UiFixture::usersFolder() const {
    return dir_.filePath(QStringLiteral("users"));
}

QString UiFixture::serverUrl(const QString& path) const {
    return QStringLiteral("https://localhost:%1%2").arg(server_ ? server_->httpsPort() : 1).arg(path);
}

LoginViewController* UiFixture::loginScreen() const {
    return window() ? qobject_cast<LoginViewController*>(window()->rootWidget()) : nullptr;
}

NavigationController* UiFixture::navigation() const {
    return window() ? qobject_cast<NavigationController*>(window()->rootWidget()) : nullptr;
}

bool UiFixture::signIn(const QString& name) {
    LoginViewController* login = loginScreen();
    if (!login) {
        return false;
    }
    login->loginEntry()->setText(name);
    login->submitButton()->click();
    return waitUntil([this] { return top<CreateOrJoinViewController>() != nullptr; }, std::chrono::seconds(5));
}

RoomScreenViewController* UiFixture::openRoom(const QString& room,
                                              const std::function<bool(RoomScreenViewController*)>& ready) {
    top<CreateOrJoinViewController>()->createButton()->click();
    auto* create = top<CreateChannelViewController>();
    if (!create) {
        return nullptr;
    }
    create->channelNameField()->setText(room);
    create->createButton()->click();
    RoomScreenViewController* screen = nullptr;
    waitUntil([&] {
        screen = top<RoomScreenViewController>();
        return screen && ready(screen);
    });
    return screen;
}

RoomScreenViewController* UiFixture::enterRoom(const QString& user, const QString& room) {
    if (!signIn(user)) {
        return nullptr;
    }
    const auto ready = [](RoomScreenViewController* screen) {
        return screen->micBtn()->isEnabled() && screen->settingsButton()->isEnabled();
    };
    RoomScreenViewController* screen = openRoom(room, ready);
    return screen && ready(screen) ? screen : nullptr;
}

} // namespace sondrel::test
