#include "server/BodyFrameReader.h"
#include "server/CertificateGenerator.h"
#include "server/MessageCodec.h"
#include "server/MessageValues.h"
#include "server/ServerCommandLine.h"
#include "server/SessionAuthority.h"
#include "tests/server/ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

TEST(SessionAuthorityTest, OnlyUntouchedIdsNameTheirUser) {
    SessionAuthority authority(QByteArray(SessionAuthority::kSecretLength, 'k'));
    const QString id = authority.issue("erin@example.org");
    ASSERT_EQ(authority.sessionUser(id), QString("erin@example.org"));
    QString flipped = id;
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';
    const QString otherUser = QString(QByteArray("mallory").toBase64(QByteArray::Base64UrlEncoding |
                                                                     QByteArray::OmitTrailingEquals)) +
                              id.mid(id.indexOf('.'));
    for (const QString& bad :
         {flipped, otherUser, id + ".x", id.left(id.lastIndexOf('.')), QString(), QString("..")}) {
        EXPECT_EQ(authority.sessionUser(bad), std::nullopt) << qPrintable(bad);
    }
    EXPECT_EQ(SessionAuthority(QByteArray(SessionAuthority::kSecretLength, 'o')).sessionUser(id),
              std::nullopt);
    EXPECT_TRUE(authority.issue(QString(SessionAuthority::kMaxUserNameBytes + 1, 'u')).isNull());
    EXPECT_TRUE(authority.issue(QString()).isNull());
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
    config.write("# comment\nhttpPort = 9000\nlogin = alice\npassword = pa ss=word\nproxyPath = /relay\n");
    config.close();
    auto result =
        server::ServerCommandLine::parse({"tavmesh-server", "--config", configPath, "--login", "bob"});
    ASSERT_EQ(result.action, server::ServerCommandLine::Action::Serve) << qPrintable(result.message);
    EXPECT_EQ(result.config.httpPort, 9000);
    EXPECT_EQ(result.config.login, "bob");
    EXPECT_EQ(result.config.password, "pa ss=word");
    EXPECT_EQ(result.config.streamingProxyPath(), "/relaySt");

    const QStringList failing[] = {
        {"tavmesh-server", "--http-port", "70000"},
        {"tavmesh-server", "--proxy-path", "relay"},
        {"tavmesh-server", "--config", dir.filePath("missing.conf")},
        {"tavmesh-server", "--password", "x"},
        {"tavmesh-server", "stray"},
    };
    for (const QStringList& arguments : failing) {
        EXPECT_EQ(server::ServerCommandLine::parse(arguments).action, server::ServerCommandLine::Action::Fail)
            << qPrintable(arguments.join(' '));
    }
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
