/*
 * Checks which rtnetlink messages count as a change for a watcher, and on which thread its
 * notifications arrive. The first test feeds hand-built message bytes to the filter. The second
 * takes one watcher through its states, not started, started and stopped, posting a change in each
 * and counting what gets through to an observer.
 */
#include "platform/net/ReachabilityWatcher.h"

#include "platform/runloop/Thread.h"
#include "tests/support/EventLoopWait.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

using namespace tavmesh;
using tavmesh::platform::ReachabilityWatcher;

namespace {

sockaddr_in ipv4(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_aton(text, &address.sin_addr);
    return address;
}

// One rtnetlink message: an address message with one IFA_LOCAL attribute, or a bare link message.
QByteArray message(quint16 type, quint8 family = AF_INET, const char* local = nullptr) {
    // Sized for the longer form and zeroed, so fields not set below read as 0; the unused tail is
    // cut off at the end.
    QByteArray bytes(NLMSG_SPACE(sizeof(ifaddrmsg) + RTA_SPACE(sizeof(in_addr_t))), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_type = type;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
    info->ifa_family = family;
    qsizetype length = NLMSG_LENGTH(sizeof(ifaddrmsg));
    if (local != nullptr) {
        auto* attribute = IFA_RTA(info);
        attribute->rta_type = IFA_LOCAL;
        attribute->rta_len = RTA_LENGTH(sizeof(in_addr_t));
        // `inet_addr` already gives network byte order, the form the attribute carries.
        const in_addr_t address = inet_addr(local);
        std::memcpy(RTA_DATA(attribute), &address, sizeof address);
        length = NLMSG_LENGTH(sizeof(ifaddrmsg) + RTA_SPACE(sizeof(in_addr_t)));
    }
    header->nlmsg_len = quint32(length);
    // A bare message is 24 bytes long, one with an address 32. Keeping the aligned length lets two
    // messages be joined into one buffer, as a case below does.
    return bytes.left(NLMSG_ALIGN(length));
}

// Counts the notifications of one watcher and the thread they came on.
struct Observed {
    explicit Observed(const std::shared_ptr<ReachabilityWatcher>& watcher) {
        // Observers are added through a static call and told which watcher changed, so others are
        // filtered out. The callback holds `this`, which is why the destructor must remove it.
        id = ReachabilityWatcher::addObserver([this, watcher](const std::shared_ptr<ReachabilityWatcher>& w) {
            if (w == watcher) {
                // Stored before the count goes up, so that whoever sees the new count also finds
                // the thread.
                thread = QThread::currentThread();
                ++count;
            }
        });
    }
    ~Observed() { ReachabilityWatcher::removeObserver(id); }
    int id = 0;
    std::atomic<int> count{0};
    std::atomic<QThread*> thread{nullptr};
};

} // namespace

TEST(ReachabilityWatcher, ConcernsAddressChangesOfItsSourceAndLinkChanges) {
    const in_addr_t source = inet_addr("192.168.1.20");
    const in_addr_t any = htonl(INADDR_ANY);
    struct Case {
        QByteArray messages;
        in_addr_t source;
        bool concerns;
    };
    // A watcher with a source minds that address alone, one with INADDR_ANY minds any IPv4
    // address, and link changes concern both kinds of message, new and deleted. In the joined pair
    // only the second message matches, so the filter must read past the first. Ten bytes are less
    // than the 16 of a message header and count as nothing.
    const Case cases[] = {
        {message(RTM_NEWADDR, AF_INET, "192.168.1.20"), source, true},
        {message(RTM_DELADDR, AF_INET, "192.168.1.20"), source, true},
        {message(RTM_DELADDR, AF_INET, "192.168.1.21"), source, false},
        {message(RTM_DELADDR, AF_INET, "192.168.1.21"), any, true},
        {message(RTM_NEWADDR, AF_INET6, "192.168.1.20"), source, false},
        {message(RTM_NEWLINK), source, true},
        {message(RTM_DELLINK), source, true},
        {message(RTM_NEWROUTE), source, false},
        {message(RTM_DELADDR, AF_INET, "10.0.0.1") + message(RTM_NEWADDR, AF_INET, "192.168.1.20"), source, true},
        {message(RTM_NEWADDR, AF_INET, "192.168.1.20").left(10), source, false},
        {QByteArray(), source, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReachabilityWatcher::concerns(c.messages, c.source), c.concerns) << c.messages.toHex().toStdString();
    }
}

TEST(ReachabilityWatcher, NotifiesOnTheLoopItWasStartedOnUntilStopped) {
    auto watcher = ReachabilityWatcher::createWithAddressPair(ipv4("127.0.0.1"), ipv4("169.254.0.0"));
    ASSERT_TRUE(watcher);
    Observed observed(watcher);
    watcher->postChangeNotification();
    // The condition never holds, so this waits out the full 100 ms and gives a stray notification
    // time to show.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(observed.count, 0) << "not started: no loop to post on";

    platform::Thread thread(QStringLiteral("watcher test"));
    thread.start();
    std::atomic<bool> started{false};
    // Started from within the loop of `thread`, because that is the loop the notifications must
    // then come on.
    thread.runLoop()->post([&] { started = watcher->start(); });
    ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
    EXPECT_FALSE(watcher->start()) << "started once only";

    watcher->postChangeNotification();
    ASSERT_TRUE(test::waitUntil([&] { return observed.count == 1; }));
    EXPECT_EQ(observed.thread.load(), thread.qThread());

    watcher->stop();
    watcher->postChangeNotification();
    std::atomic<bool> drained{false};
    // Posted after the change, so once this has run, a notification queued ahead of it would have
    // been counted.
    thread.runLoop()->post([&] { drained = true; });
    ASSERT_TRUE(test::waitUntil([&] { return drained.load(); }));
    EXPECT_EQ(observed.count, 1);
}
