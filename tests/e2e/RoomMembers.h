// Sondrel's room members as processes of their own (each a room peer signed in as the
// application signs in), against tavmesh-server over HTTPS with a generated certificate.
#pragma once

#include "broker/BrokerSenderAddress.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "server/CertificateGenerator.h"
#include "server/MessageValues.h"
#include "server/RepositoryService.h"
#include "server/ServerConfig.h"
#include "server/ServerServices.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tavmesh::test {


constexpr auto kLogin = "alice@example.org";
constexpr auto kPassword = "s3cret";
constexpr auto kMailDomain = "rooms.example.org";
inline const QString kSender = BrokerSenderAddress::forAccount(QStringLiteral("broker@example.org"));
constexpr int kWait = 30000;

// One member: a room peer with folders of its own; the lines it prints are read as they come.
class Member {
public:
    // The extra environment names the member's sound device; by default the fake one, with no
    // signal on its microphone and nothing recorded.
    Member(const QString& name, const QString& resources, const QString& support,
           const QProcessEnvironment& extra = {})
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
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
        send(QStringLiteral("signin %1 dev-%1\nopen %2").arg(name_, room));
        EXPECT_EQ(waitFor("signed in"), "signed in");
        const QString opened = waitFor("open");
        EXPECT_TRUE(opened.startsWith("opened ")) << opened.toStdString();
        address_ = opened.section(QLatin1Char(' '), 2);
        return address_;
    }
    QStringList members() { return ask("members", "members ").mid(8).split(QLatin1Char(','), Qt::SkipEmptyParts); }
    QString state() { return ask("state", "state "); }
    // Asks for the member list until it is the expected one (sorted), within 30 s.
    bool waitForMembers(QStringList expected) {
        expected.sort();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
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
    int exit() {
        process_.write("exit\n");
        process_.closeWriteChannel();
        return process_.waitForFinished(kWait) ? process_.exitCode() : -1;
    }
    const QString& address() const { return address_; }
    QStringList callbacks() const { return callbacks_; }

private:
    const QString name_;
    QProcess process_;
    QStringList callbacks_;
    QString address_;
};

// tavmesh-server over HTTPS, its root certificate, "tavmesh.plist" and "sondrel.plist" in one
// resources folder that every member uses.
class RoomEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const QString resources = dir_.filePath("resources");
        ASSERT_TRUE(server::CertificateGenerator::generate(resources));
        config_.httpPort = -1;
        config_.httpsPort = 0;
        config_.threads = 4;
        config_.tlsCertificate = QDir(resources).filePath(server::CertificateGenerator::kServerCertificateFileName);
        config_.tlsKey = QDir(resources).filePath(server::CertificateGenerator::kServerKeyFileName);
        config_.login = QString::fromLatin1(kLogin);
        config_.password = QString::fromLatin1(kPassword);
        config_.dataDir = dir_.filePath("data");
        config_.brokerSenderAddress = kSender;
        config_.logLevel = QStringLiteral("ERROR");
        server_ = server::TavmeshServer::create(config_);
        ASSERT_TRUE(server_);
        server::ServerServices::Options options;
        options.proxy.receivers.pollDuration = std::chrono::milliseconds(500);
        services_ = server::ServerServices::install(*server_, config_, options);
        ASSERT_TRUE(services_.repository);
        // The registrations without the version check are the keep-alive's.
        server_->repository()->registerOperation(
            QString::fromLatin1(server::RepositoryService::kRegister),
            [this, repository = services_.repository](const NetworkMessage& request, server::ServletContext& context) {
                if (server::MessageValues::forKey(request, QString::fromLatin1(
                                                               server::RepositoryService::kCheckVersionKey)) !=
                    QLatin1String(server::RepositoryService::kTrue)) {
                    ++renewals_;
                }
                return repository->registerResource(request, context);
            });
        ASSERT_TRUE(server_->start());

        const QString base = QStringLiteral("https://localhost:%1/").arg(server_->httpsPort());
        writePlist(QDir(resources).filePath("tavmesh.plist"),
                   {{"ProxyURL", base + "proxy"},
                    {"RepositoryURL", base + "repository"},
                    {"BrokerURL", base + "broker"},
                    {"DiscoScope", "SDP_SCOPE_NET_REMOTE"},
                    {"NamingScope", "SDP_SCOPE_NET_REMOTE"},
                    {"EXCommMode", "COMM_MODE_PROXY"},
                    {"brokerSenderAddress", kSender}});
        writePlist(QDir(resources).filePath("sondrel.plist"),
                   {{"RepositoryLogin", kLogin},
                    {"RepositoryPassword", kPassword},
                    {"MailDomain", kMailDomain},
                    {"ConnectivityProbeURL", base + "probe"}});
        // The beeps of the application's own resources.
        for (const char* sound : {"comm_start", "comm_end"}) {
            const QString from = platform::Paths::resourcePath(QString::fromLatin1(sound), QStringLiteral("wav"));
            ASSERT_TRUE(QFile::copy(from, QDir(resources).filePath(QString::fromLatin1(sound) + ".wav")))
                << sound;
        }
    }
    void TearDown() override {
        members_.clear();
        server_.reset();
    }
    static void writePlist(const QString& path, const QVariantMap& values) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(platform::Plist::toXml(values));
        file.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    Member& member(const QString& name, const QProcessEnvironment& extra = {}) {
        members_.push_back(std::make_unique<Member>(name, dir_.filePath("resources"), dir_.filePath(name), extra));
        return *members_.back();
    }
    // The owner in its new room, announced (its own "CONNECT" came back); open when asked.
    Member& owner(const QString& room = "lobby", bool open = false) {
        Member& anna = member("anna");
        anna.enter(room);
        EXPECT_TRUE(anna.waitForCallback("join")) << "the owner's own announcement";
        if (open) {
            EXPECT_EQ(anna.ask("private 0", "private"), "private 0");
        }
        return anna;
    }

    QTemporaryDir dir_;
    server::ServerConfig config_;
    std::unique_ptr<server::TavmeshServer> server_;
    server::ServerServices services_;
    std::vector<std::unique_ptr<Member>> members_;
    std::atomic<int> renewals_{0};
};

} // namespace tavmesh::test
