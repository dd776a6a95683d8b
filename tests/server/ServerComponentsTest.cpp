#include "server/http/BodyFrameReader.h"
#include "server/http/ChunkHead.h"
#include "server/login/CertificateGenerator.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "server/ServerCommandLine.h"
#include "server/login/SessionAuthority.h"
#include "tests/server/ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>

namespace tavmesh::test {
namespace {

using server::BodyFrameReader;
using server::MessageCodec;
using server::SessionAuthority;

TEST(BodyFrameReaderTest, FramesSurviveAnyCutOfTheStream) {
    const QByteArray stream = BodyFrameReader::frame("voice") + BodyFrameReader::frame({}) +
                              BodyFrameReader::frame(QByteArray(70000, 'x'));
    for (const qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        BodyFrameReader reader;
        QList<QByteArray> frames;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            frames += reader.feed(stream.mid(at, piece));
        }
        ASSERT_EQ(frames.size(), 3);
        EXPECT_EQ(frames[0], "voice");
        EXPECT_TRUE(frames[1].isEmpty());
        EXPECT_EQ(frames[2].size(), 70000);
        EXPECT_TRUE(reader.atFrameBoundary());
    }
}

TEST(ChunkHeadTest, TheSizeLineInLowerCaseHexAndCrLf) {
    const std::pair<qsizetype, const char*> cases[] = {
        {1, "1\r\n"},       {15, "f\r\n"},         {16, "10\r\n"},
        {176, "b0\r\n"},    {4100, "1004\r\n"},    {500004, "7a124\r\n"},
        {std::numeric_limits<qsizetype>::max(), "7fffffffffffffff\r\n"},
    };
    for (const auto& [size, line] : cases) {
        char out[server::ChunkHead::kMaxSize];
        const int written = server::ChunkHead::write(size, out);
        EXPECT_EQ(QByteArray(out, written), line) << size;
        EXPECT_EQ(server::ChunkHead::sizeOf(size), written) << size;
    }
}

TEST(BodyFrameReaderTest, FrameLengthLimit) {
    const auto header = [](quint32 length) {
        return QByteArray(1, char(length >> 24)) + char(length >> 16) + char(length >> 8) + char(length);
    };
    BodyFrameReader atLimit;
    EXPECT_TRUE(atLimit.feed(header(BodyFrameReader::kMaxFrameLength)).isEmpty());
    EXPECT_FALSE(atLimit.failed());
    BodyFrameReader overLimit;
    overLimit.feed(header(BodyFrameReader::kMaxFrameLength + 1) + "x");
    EXPECT_TRUE(overLimit.failed());
    EXPECT_TRUE(overLimit.feed(BodyFrameReader::frame("later")).isEmpty());
}

TEST(MessageCodecTest, BinaryMessageSizeOnlyOnceTheWholeMessageIsThere) {
    auto message = MessageCodec::create(server::MessageForm::Binary);
    message->setMsgID("1");
    message->setMsgOperation("SendDataSt");
    message->addPayload("abc");
    message->addPayload("de", "key");
    const QByteArray bytes = message->encode();
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_EQ(MessageCodec::binaryMessageSize(bytes.left(cut)), std::nullopt) << cut;
    }
    EXPECT_EQ(MessageCodec::binaryMessageSize(bytes + "trailing"), bytes.size());
    EXPECT_EQ(MessageCodec::formOf(bytes), server::MessageForm::Binary);
    EXPECT_EQ(MessageCodec::formOf("\x11\x10 rest"), server::MessageForm::Xml);
}

// Every other spelling of an issued id is refused: a character of each kind changed, padding,
// unused low bits of a part's last character, blanks, and the parts themselves moved or swapped.
TEST(SessionAuthorityTest, OnlyTheIssuedSpellingNamesItsUser) {
    SessionAuthority authority(QByteArray(SessionAuthority::kSecretLength, 'k'));
    // The user and the MAC both end in a character with four unused low bits; the id is one whose
    // random parts hold both characters the URL alphabet has of its own.
    QString id;
    for (int i = 0; i < 1000 && !(id.contains('-') && id.contains('_')); ++i) {
        id = authority.issue("erin@example.org");
    }
    ASSERT_EQ(authority.sessionUser(id), QString("erin@example.org"));
    const QStringList parts = id.split('.');
    ASSERT_EQ(parts.size(), 3);
    const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The character at i replaced by the one whose alphabet index differs in the given bits.
    const auto withBits = [&](qsizetype i, int bits) {
        QString changed = id;
        changed[i] = alphabet[alphabet.indexOf(id[i]) ^ bits];
        return changed;
    };
    const auto withChar = [&](qsizetype i, QChar c) {
        QString changed = id;
        changed[i] = c == id[i] ? QChar(c == 'A' ? 'B' : 'A') : c;
        return changed;
    };
    const QString otherUser = QString(QByteArray("mallory").toBase64(QByteArray::Base64UrlEncoding |
                                                                     QByteArray::OmitTrailingEquals)) +
                              id.mid(id.indexOf('.'));
    const qsizetype macStart = id.lastIndexOf('.') + 1;
    const qsizetype nonceStart = id.indexOf('.') + 1;
    const struct {
        const char* what;
        QString spelling;
    } cases[] = {
        {"upper case letter", withChar(macStart, 'Q')},
        {"lower case letter", withChar(nonceStart, 'q')},
        {"digit", withChar(macStart + 3, '7')},
        {"minus", withChar(nonceStart + 2, '-')},
        {"underscore", withChar(macStart + 1, '_')},
        {"unused low bit of the user", withBits(nonceStart - 2, 1)},
        {"unused low bits of the MAC", withBits(id.size() - 1, 3)},
        {"padding", id + "=="},
        {"padding of the user", parts[0] + "==." + parts[1] + '.' + parts[2]},
        {"standard alphabet", QString(id).replace('-', '+').replace('_', '/')},
        {"leading blank", " " + id},
        {"trailing blank", id + " "},
        {"trailing line end", id + "\n"},
        {"blank inside", parts[0] + ". " + parts[1] + '.' + parts[2]},
        {"another user", otherUser},
        {"nonce and MAC swapped", parts[0] + '.' + parts[2] + '.' + parts[1]},
        {"extra part", id + ".x"},
        {"missing part", parts[0] + '.' + parts[1]},
        {"empty", QString()},
        {"separators only", ".."},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.spelling, id) << c.what;
        EXPECT_EQ(authority.sessionUser(c.spelling), std::nullopt)
            << c.what << ": " << qPrintable(c.spelling);
    }
    EXPECT_EQ(SessionAuthority(QByteArray(SessionAuthority::kSecretLength, 'o')).sessionUser(id),
              std::nullopt);
    EXPECT_TRUE(authority.issue(QString(SessionAuthority::kMaxUserNameBytes + 1, 'u')).isNull());
    EXPECT_TRUE(authority.issue(QString()).isNull());
}

TEST(SessionAuthorityTest, OnlyAFolderItMakesBecomesOwnerOnly) {
    QTemporaryDir dir;
    const QString existing = dir.filePath("existing");
    ASSERT_TRUE(QDir().mkpath(existing));
    const auto shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(existing, shared));
    ASSERT_TRUE(SessionAuthority::create(existing));
    EXPECT_EQ(QFile::permissions(existing) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), shared);

    const QString made = dir.filePath("new/data");
    ASSERT_TRUE(SessionAuthority::create(made));
    EXPECT_EQ(QFile::permissions(made) & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
}

TEST(SessionAuthorityTest, SecretIsOwnerOnlyAndNeverReplacedWhenDamaged) {
    QTemporaryDir dir;
    auto first = SessionAuthority::create(dir.path());
    ASSERT_TRUE(first);
    const QString path = QDir(dir.path()).filePath(SessionAuthority::kSecretFileName);
    EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), 0);
    const QString id = first->issue("erin");
    EXPECT_EQ(SessionAuthority::create(dir.path())->sessionUser(id), QString("erin"));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("short");
    file.close();
    QString error;
    EXPECT_FALSE(SessionAuthority::create(dir.path(), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ServerCommandLineTest, FlagsOverrideTheConfigFile) {
    QTemporaryDir dir;
    const QString configPath = dir.filePath("server.conf");
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // Owner-only: it holds a password.
    ASSERT_TRUE(config.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    config.write("# comment\nhttpPort = 9000\nlogin = alice\npassword = pa ss=word\nproxyPath = /relay\n");
    config.close();
    auto result =
        server::ServerCommandLine::parse({"tavmesh-server", "--config", configPath, "--login", "bob"});
    ASSERT_EQ(result.action, server::ServerCommandLine::Action::Serve) << qPrintable(result.message);
    EXPECT_EQ(result.config.httpPort, 9000);
    EXPECT_EQ(result.config.login, "bob");
    EXPECT_EQ(result.config.password, "pa ss=word");
    EXPECT_EQ(result.config.streamingProxyPath(), "/relaySt");

    const auto writeFile = [&](const QString& name, const QByteArray& contents) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        file.write(contents);
        return dir.filePath(name);
    };
    const QString blankPassword = writeFile("blank.password", "secret \n");
    const QString blankConfig = writeFile("blank.conf", "login = a\npassword = secret \n");
    const struct {
        QStringList arguments;
        const char* reason;
    } failing[] = {
        {{"tavmesh-server", "--http-port", "70000"}, "bad value"},
        {{"tavmesh-server", "--proxy-path", "relay"}, "bad value"},
        {{"tavmesh-server", "--config", dir.filePath("missing.conf")}, "cannot read"},
        {{"tavmesh-server", "--password", "x"}, "password"},
        {{"tavmesh-server", "stray"}, "stray"},
        {{"tavmesh-server", "--log-level", "verbose"}, "not a log level"},
        {{"tavmesh-server", "--https-port", "9443"}, "needs tlsCertificate"},
        {{"tavmesh-server", "--tls-certificate", "server.pem"}, "go together"},
        {{"tavmesh-server", "--password-file", blankPassword}, "white space"},
        {{"tavmesh-server", "--config", blankConfig}, "white space"},
        {{"tavmesh-server", "--request-timeout", "0"}, "bad value"},
        {{"tavmesh-server", "--header-timeout", "0"}, "bad value"},
        {{"tavmesh-server", "--max-connections-per-address", "0"}, "bad value"},
        {{"tavmesh-server", "--session-lifetime", "0"}, "bad value"},
    };
    for (const auto& c : failing) {
        const auto result = server::ServerCommandLine::parse(c.arguments);
        EXPECT_EQ(result.action, server::ServerCommandLine::Action::Fail)
            << qPrintable(c.arguments.join(' '));
        EXPECT_TRUE(result.message.contains(c.reason)) << qPrintable(result.message);
    }
    // Addresses from repeated flags, a list in the file; CRLF lines and inner blanks are fine.
    const QString listConfig = writeFile("list.conf", "address = 127.0.0.1, ::1\r\npassword = pa ss\r\n");
    auto listed = server::ServerCommandLine::parse({"tavmesh-server", "--config", listConfig});
    ASSERT_EQ(listed.action, server::ServerCommandLine::Action::Serve) << qPrintable(listed.message);
    EXPECT_EQ(listed.config.addresses, (QStringList{"127.0.0.1", "::1"}));
    EXPECT_EQ(listed.config.password, "pa ss");
    auto repeated = server::ServerCommandLine::parse(
        {"tavmesh-server", "--address", "localhost", "--address", "10.0.0.1", "--max-connections", "20",
         "--max-connections-per-address", "5", "--max-connections-per-login", "7", "--header-timeout", "3",
         "--session-lifetime", "600"});
    ASSERT_EQ(repeated.action, server::ServerCommandLine::Action::Serve) << qPrintable(repeated.message);
    EXPECT_EQ(repeated.config.addresses, (QStringList{"localhost", "10.0.0.1"}));
    EXPECT_EQ(repeated.config.httpLimits().maxConnections, 20);
    EXPECT_EQ(repeated.config.httpLimits().maxConnectionsPerAddress, 5);
    EXPECT_EQ(repeated.config.httpLimits().maxConnectionsPerLogin, 7);
    EXPECT_EQ(repeated.config.httpLimits().headerTimeout, std::chrono::seconds(3));
    EXPECT_EQ(repeated.config.sessionLifetimeSeconds, 600);
    config.open(QIODevice::WriteOnly | QIODevice::Truncate);
    config.write("nosuchkey = 1\n");
    config.close();
    EXPECT_EQ(server::ServerCommandLine::parse({"tavmesh-server", "--config", configPath}).action,
              server::ServerCommandLine::Action::Fail);
    EXPECT_TRUE(server::ServerCommandLine::helpText().contains("--generate-certificates"));
}

TEST(CertificateGeneratorTest, GeneratedFilesServeHttpsToClientsTrustingTheRoot) {
    QTemporaryDir dir;
    ASSERT_TRUE(server::CertificateGenerator::generate(dir.path()));
    const QString root = QDir(dir.path()).filePath("BrenhavenCA.pem");
    QFile rootFile(root);
    ASSERT_TRUE(rootFile.open(QIODevice::ReadOnly));
    const QByteArray firstRoot = rootFile.readAll();
    rootFile.close();
    QString error;
    EXPECT_FALSE(server::CertificateGenerator::generate(dir.path(), &error)) << "the root clients hold stays";
    EXPECT_TRUE(error.contains("--force"));
    ASSERT_TRUE(rootFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(rootFile.readAll(), firstRoot);
    rootFile.close();
    EXPECT_EQ(
        server::ServerCommandLine::parse({"tavmesh-server", "--generate-certificates", dir.path(), "--force"})
            .replaceCertificates,
        true);
    ASSERT_TRUE(server::CertificateGenerator::generate(dir.path(), &error, true));
    const QDir folder(dir.path());
    EXPECT_EQ(QFile::permissions(folder.filePath("server-key.pem")) & (QFile::ReadGroup | QFile::ReadOther),
              0);

    ServerFixture fixture;
    fixture.config().tlsCertificate = folder.filePath("server.pem");
    fixture.config().tlsKey = folder.filePath("server-key.pem");
    ASSERT_TRUE(fixture.start());
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const QString url = QString("https://%1:%2/proxy").arg(host).arg(fixture.server().httpsPort());
        auto reply = ServerFixture::exchange(url, *request, folder.filePath("BrenhavenCA.pem"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgType(), "MsgTypeResponse");
    }
}

} // namespace
} // namespace tavmesh::test
