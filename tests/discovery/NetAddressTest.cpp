#include "discovery/NetAddress.h"

#include "platform/log/LogSink.h"
#include "platform/net/ConnectivityProbe.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::platform::InterfaceAddress;
using tavmesh::test::FakeInterfaces;

namespace {

const QList<InterfaceAddress> kDevice = {
    {"lo", "127.0.0.1", "255.0.0.0"},
    {"wlan0", "192.168.1.20", "255.255.255.0"},
    {"wlan0", "10.1.2.3", "255.255.0.0"},
    {"tun0", "172.16.0.9", QString()},
};

QStringList addressesOf(const NetAddressInfoList& records) {
    QStringList out;
    for (const auto& r : records) {
        out << r.name() + QLatin1Char('=') + r.ipaddr();
    }
    return out;
}

} // namespace

TEST(NetAddressInfo, CompareNamesTheDifferingFields) {
    const NetAddressInfo a(QStringLiteral("en0"), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(a.compare(NetAddressInfo(QStringLiteral("en0"), QStringLiteral("10.0.0.1"))), 0);
    EXPECT_EQ(a.compare(NetAddressInfo(QStringLiteral("en0"), QStringLiteral("10.0.0.2"))), 1);
    EXPECT_EQ(a.compare(NetAddressInfo(QStringLiteral("en1"), QStringLiteral("10.0.0.1"))), 2);
    EXPECT_EQ(a.compare(NetAddressInfo(QStringLiteral("en1"), QStringLiteral("10.0.0.2"))), 3);
}

TEST(NetAddress, BroadcastOfAddressAndMask) {
    struct Case {
        const char* address;
        const char* mask;
        const char* broadcast; // null: none
    };
    const Case cases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
        {"192.168.1.20", "255.255.0.0", "192.168.255.255"},
        {"10.0.0.1", "255.255.255.252", "10.0.0.3"},
        {"127.0.0.1", "255.0.0.0", "127.255.255.255"},
        {"1.2.3.4", "0.0.0.0", "255.255.255.255"},
        {"192.168.1", "255.255.255.0", nullptr},
        {"192.168.1.256", "255.255.255.0", nullptr},
        {"192.168.1.x", "255.255.255.0", nullptr},
        {"192.168.1.-1", "255.255.255.0", nullptr},
        {"192.168..1", "255.255.255.0", nullptr},
        {"192.168.1.20", "255.255.255", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        const QString got = NetAddress::getBroadcastIPAddressForAddress(QString::fromLatin1(c.address),
                                                                         QString::fromLatin1(c.mask));
        if (c.broadcast == nullptr) {
            EXPECT_TRUE(got.isNull()) << c.address << " " << c.mask << " gave " << got.toStdString();
        } else {
            EXPECT_EQ(got, QString::fromLatin1(c.broadcast)) << c.address << " " << c.mask;
        }
    }
}

TEST(NetAddress, ListsLeaveOutLoopbackAndEntriesWithoutMask) {
    FakeInterfaces interfaces(kDevice);
    NetAddress reader;
    EXPECT_EQ(addressesOf(reader.getIpAddressesAsNetInfo()),
              QStringList({"wlan0=192.168.1.20", "wlan0=10.1.2.3", "tun0=172.16.0.9"}));
    const QMap<QString, QString> map = reader.getIpAndBroadcastAddressesAsString();
    EXPECT_EQ(map.value(QStringLiteral("192.168.1.20")), QStringLiteral("192.168.1.255"));
    EXPECT_EQ(map.value(QStringLiteral("10.1.2.3")), QStringLiteral("10.1.255.255"));
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(reader.getBroadcastIpAddresses(), QStringList({"192.168.1.255", "10.1.255.255"}));
    EXPECT_EQ(reader.getBroadcastIpAddressesAsString().size(), 2);
    EXPECT_EQ(reader.getIpAddressesAsString().size(), 2);
}

TEST(NetAddress, SubnetLookUpIncludesLoopback) {
    FakeInterfaces interfaces(kDevice);
    NetAddress reader;
    EXPECT_EQ(reader.getBroadcastAddressForAddress(QStringLiteral("127.0.0.1")), QStringLiteral("127.255.255.255"));
    EXPECT_EQ(reader.getBroadcastAddressForAddress(QStringLiteral("192.168.1.77")), QStringLiteral("192.168.1.255"));
    EXPECT_EQ(reader.getBroadcastAddressForAddress(QStringLiteral("10.1.200.1")), QStringLiteral("10.1.255.255"));
    EXPECT_TRUE(reader.getBroadcastAddressForAddress(QStringLiteral("172.16.0.10")).isNull());
    EXPECT_TRUE(reader.getBroadcastAddressForAddress(QStringLiteral("8.8.8.8")).isNull());
    EXPECT_TRUE(reader.getBroadcastAddressForAddress(QStringLiteral("not.an.address")).isNull());
}

TEST(NetAddress, NoInterfacesGiveEmptyAnswers) {
    FakeInterfaces interfaces;
    NetAddress reader;
    EXPECT_TRUE(reader.getIpAddressesAsNetInfo().isEmpty());
    EXPECT_TRUE(reader.getIpAndBroadcastAddressesAsString().isEmpty());
    EXPECT_TRUE(reader.getBroadcastAddressForAddress(QStringLiteral("127.0.0.1")).isNull());
}

TEST(NetAddress, ProbeLogsTheBodyAndIsSkippedWithoutAddress) {
    auto server = test::TestHttpServer::startHttp([](test::TestHttpServer::Exchange& ex) {
        ex.respond(200, ex.method() == "GET" ? "probe-body" : "wrong method");
    });
    TavLogger::getLogFor(QStringLiteral("NetAddress"))->setCurrentLevel(TavLogger::kLevelDebug);
    platform::LogCapture capture;
    NetAddress reader;
    reader.activateInternetConnection();
    EXPECT_EQ(server->requestCount(), 0);

    platform::ConnectivityProbe::setAddress(server->url(QStringLiteral("/probe")));
    reader.activateInternetConnection();
    EXPECT_EQ(server->requestCount(), 1);
    EXPECT_TRUE(capture.contains(QStringLiteral("DEBUG -[NetAddress activateInternetConnection] probe-body")));
}
