/*
 * Checks that the system's IPv4 interface addresses are read, and that a source set by the caller
 * replaces that reading until the earlier one is put back.
 */
#include "platform/net/InterfaceList.h"

#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh::platform;

TEST(InterfaceList, SystemListHoldsTheLoopbackWithItsMask) {
    const QList<InterfaceAddress> entries = InterfaceList::readSystem();
    const auto loopback = std::find_if(entries.begin(), entries.end(),
                                       [](const InterfaceAddress& e) { return e.address == "127.0.0.1"; });
    ASSERT_NE(loopback, entries.end());
    EXPECT_EQ(loopback->netmask, QStringLiteral("255.0.0.0"));
    EXPECT_FALSE(loopback->name.isEmpty());
    for (const auto& entry : entries) {
        // Three dots mean dotted IPv4; an IPv6 entry in the list would fail here.
        EXPECT_EQ(entry.address.count(QLatin1Char('.')), 3) << entry.address.toStdString();
    }
}

TEST(InterfaceList, ASourceStandsInForTheSystemUntilRemoved) {
    const QList<InterfaceAddress> fake = {{"test0", "10.9.8.7", "255.255.255.0"}};
    const InterfaceList::Source previous = InterfaceList::setSource([fake] { return fake; });
    EXPECT_FALSE(previous);
    EXPECT_EQ(InterfaceList::read(), fake);
    // The call returns the fake being replaced, hence true. Putting back the empty `previous`
    // matters beyond this test, as the source is set through a static call.
    EXPECT_TRUE(InterfaceList::setSource(previous));
    EXPECT_EQ(InterfaceList::read(), InterfaceList::readSystem());
}
