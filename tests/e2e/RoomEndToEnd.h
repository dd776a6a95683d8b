// Rooms between processes: tavmesh-server over HTTPS with a generated certificate, and room
// members as processes of their own against it.
#pragma once

#include "broker/BrokerSenderAddress.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "server/login/CertificateGenerator.h"
#include "server/MessageValues.h"
#include "server/repository/RepositoryService.h"
#include "server/ServerConfig.h"
#include "server/ServerServices.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/e2e/RoomMember.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tavmesh::test {

inline constexpr auto kLogin = "alice@example.org";
inline constexpr auto kPassword = "s3cret";
inline constexpr auto kMailDomain = "rooms.example.org";
inline const QString kSender = BrokerSenderAddress::forAccount(QStringLiteral("broker@example.org"));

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
        // Empty unless the test gives its members logins of their own.
        config_.userCertificates = dir_.filePath("users");
        ASSERT_TRUE(QDir().mkpath(config_.userCertificates));
        config_.brokerSenderAddress = kSender;
        config_.logLevel = QStringLiteral("ERROR");
        configureServer(config_);
        ASSERT_FALSE(HasFatalFailure());
        startServer();
        ASSERT_FALSE(HasFatalFailure());
        writeMemberSettings(resources, config_.httpsPort);
        // The beeps of the application's own resources.
        for (const char* sound : {"comm_start", "comm_end"}) {
            const QString from = platform::Paths::resourcePath(QString::fromLatin1(sound), QStringLiteral("wav"));
            ASSERT_TRUE(QFile::copy(from, QDir(resources).filePath(QString::fromLatin1(sound) + ".wav")))
                << sound;
        }
    }
    void TearDown() override {
        members_.clear();
        stopServer();
    }
    // The server on config_'s port (0: a free one, kept in config_ for a restart), over the stores in
    // its data folder.
    void startServer() {
        server_ = server::TavmeshServer::create(config_);
        ASSERT_TRUE(server_);
        server::ServerServices::Options options;
        options.proxy.receivers.pollDuration = std::chrono::milliseconds(500);
        configureServices(options);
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
        config_.httpsPort = server_->httpsPort();
    }
    // The server gone as a killed one goes, its stores closed; its files stay.
    void stopServer() {
        server_.reset();
        services_ = {};
    }
    // What a suite adds to the server's settings before it starts.
    virtual void configureServer(server::ServerConfig& config) { (void)config; }
    // What a suite changes in the services' options at each start.
    virtual void configureServices(server::ServerServices::Options& options) { (void)options; }
    static void writePlist(const QString& path, const QVariantMap& values) {
        ASSERT_TRUE(platform::OwnerOnlyFile::write(path, platform::Plist::toXml(values)));
    }
    // "tavmesh.plist" and "sondrel.plist" in a members' resources folder, naming the servers at
    // that port of localhost: the shared login's, or none once the members sign in as themselves.
    void writeMemberSettings(const QString& folder, int port) {
        const QString base = QStringLiteral("https://localhost:%1/").arg(port);
        writePlist(QDir(folder).filePath("tavmesh.plist"),
                   {{"ProxyURL", base + "proxy"},
                    {"RepositoryURL", base + "repository"},
                    {"BrokerURL", base + "broker"},
                    {"DiscoScope", "SDP_SCOPE_NET_REMOTE"},
                    {"NamingScope", "SDP_SCOPE_NET_REMOTE"},
                    {"EXCommMode", "COMM_MODE_PROXY"},
                    {"brokerSenderAddress", kSender}});
        QVariantMap app{{"MailDomain", kMailDomain}, {"ConnectivityProbeURL", base + "probe"}};
        if (!personalLogins_) {
            app.insert("RepositoryLogin", kLogin);
            app.insert("RepositoryPassword", kPassword);
        }
        writePlist(QDir(folder).filePath("sondrel.plist"), app);
    }
    // Before the first member: each member then signs in as themself ("<name>@<mail domain>", the
    // certificate login), its key made in its own key store and its certificate in the server's
    // folder, instead of the one shared login. A member whose extra environment sets
    // TAVMESH_E2E_USER_CERTIFICATES empty gets no key; set to another folder, the server never
    // sees its certificate.
    void usePersonalLogins() {
        personalLogins_ = true;
        writeMemberSettings(dir_.filePath("resources"), config_.httpsPort);
    }
    // In a folder of its own, named after the member unless told, with the members' resources
    // folder unless told.
    Member& member(const QString& name, const QProcessEnvironment& extra = {}, const QString& folder = {},
                   const QString& resources = {}) {
        QProcessEnvironment environment = extra;
        if (personalLogins_ && !environment.contains(QStringLiteral("TAVMESH_E2E_USER_CERTIFICATES"))) {
            environment.insert(QStringLiteral("TAVMESH_E2E_USER_CERTIFICATES"), config_.userCertificates);
        }
        // A joiner waits for its owner as long as a slow run takes, unless the test says otherwise.
        if (!environment.contains(QStringLiteral("TAVMESH_E2E_JOIN_WAIT_MS"))) {
            environment.insert(QStringLiteral("TAVMESH_E2E_JOIN_WAIT_MS"), QStringLiteral("600000"));
        }
        members_.push_back(std::make_unique<Member>(name, resources.isEmpty() ? dir_.filePath("resources") : resources,
                                                    dir_.filePath(folder.isEmpty() ? name : folder), environment));
        return *members_.back();
    }
    // A member whose every connection goes to that port of localhost (a relay's) rather than the
    // server's: a resources folder of its own, whose settings name the port.
    Member& relayedMember(const QString& name, quint16 port) {
        const QString from = dir_.filePath("resources");
        const QString to = dir_.filePath(QStringLiteral("resources-%1").arg(port));
        EXPECT_TRUE(QDir().mkpath(to));
        for (const QString& file : QDir(from).entryList(QDir::Files)) {
            const QString copy = QDir(to).filePath(file);
            EXPECT_TRUE(QFile::exists(copy) || QFile::copy(QDir(from).filePath(file), copy)) << file.toStdString();
        }
        writeMemberSettings(to, port);
        return member(name, {}, {}, to);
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
    bool personalLogins_ = false;
};

} // namespace tavmesh::test
