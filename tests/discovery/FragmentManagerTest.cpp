/*
 * Tests the cutting of messages into datagrams of at most 1000 payload bytes and their assembly on
 * the receiving side. A datagram is a 16-byte header of four big-endian 32-bit integers (id,
 * fragment number, payload size, fragment count) and the payload. Fragments are kept per source
 * and id until the message is complete, and taking it out frees them. Incomplete messages are
 * limited by an age of 60000 seconds and by a byte cap that drops the oldest first. Receiving
 * takes either three calls (process, ask, get) or the single receiveFragment.
 */
#include "discovery/FragmentManager.h"

#include "discovery/ByteConversionMethods.h"
#include "tests/support/QtPrinters.h"

#include "tests/support/HeapInUse.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using namespace std::chrono_literals;

namespace {

const QString kPeer = QStringLiteral("192.168.1.7");
const QString kOtherPeer = QStringLiteral("192.168.1.8");

// Cycles through 26 letters, so texts from 'a' and from 'A' differ in every byte. 1000 isn't a
// multiple of 26, so the second fragment of a text from 'a' starts with 'm' and a misplaced one
// shows.
QByteArray text(qsizetype size, char first = 'a') {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char(first + i % 26);
    }
    return bytes;
}

struct Header {
    qint32 id, number, size, count;
    bool operator==(const Header&) const = default;
};

Header headerOf(const QByteArray& datagram) {
    return {ByteConversionMethods::NSData2int(datagram.mid(0, 4)), ByteConversionMethods::NSData2int(datagram.mid(4, 4)),
            ByteConversionMethods::NSData2int(datagram.mid(8, 4)), ByteConversionMethods::NSData2int(datagram.mid(12, 4))};
}

void PrintTo(const Header& h, std::ostream* os) {
    *os << "{" << h.id << "," << h.number << "," << h.size << "," << h.count << "}";
}

// A manager whose clock the test moves.
struct ClockedManager {
    // Declared before manager, since members are initialised in this order and the manager's clock
    // reads it. The lambda captures this, so a copy of the struct would still read the original's
    // clock.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    FragmentManager manager{[this] { return now; }};
};

} // namespace

// Exactly four bytes are read, highest first: 7f 00 00 00 09 gives 0x7f000000 and the fifth byte
// is ignored. Shorter input gives 0, the same as a real zero, so a caller that must tell them
// apart has to check the length.
TEST(ByteConversionMethods, BigEndianBothWays) {
    EXPECT_EQ(ByteConversionMethods::int2NSData(0x01020304), QByteArray("\x01\x02\x03\x04", 4));
    EXPECT_EQ(ByteConversionMethods::NSData2int(QByteArray("\xff\xff\xff\xfe", 4)), -2);
    EXPECT_EQ(ByteConversionMethods::NSData2int(QByteArray("\x7f\x00\x00\x00\x09", 5)), 0x7f000000);
    EXPECT_EQ(ByteConversionMethods::NSData2int(QByteArray("\x01\x02", 2)), 0);
}

// The size field holds the fragment's own payload length: 2500 bytes become 1000, 1000 and 500
// with count 3, while exactly 1000 stay in one datagram. An empty message gives no datagram at
// all, not one with an empty payload.
TEST(FragmentManager, CutsAtThousandByteBoundaries) {
    struct Case {
        qsizetype length;
        QList<Header> headers;
    };
    const QList<Case> cases = {
        {1, {{7, 0, 1, 1}}},
        {1000, {{7, 0, 1000, 1}}},
        {1001, {{7, 0, 1000, 2}, {7, 1, 1, 2}}},
        {2500, {{7, 0, 1000, 3}, {7, 1, 1000, 3}, {7, 2, 500, 3}}},
    };
    FragmentManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const QByteArray message = text(c.length);
        const QList<QByteArray> datagrams = manager.fragmentData(message, 7);
        ASSERT_EQ(datagrams.size(), c.headers.size());
        QByteArray joined;
        for (qsizetype i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(headerOf(datagrams[i]), c.headers[i]);
            EXPECT_EQ(datagrams[i].size(), 16 + c.headers[i].size);
            joined += datagrams[i].mid(16);
        }
        EXPECT_EQ(joined, message);
    }
    EXPECT_TRUE(manager.fragmentData(QByteArray(), 7).isEmpty());
}

// 3500 bytes make four fragments, arriving as 3, 2, 1, 0, and the message is complete only with
// the fourth. getMessage takes the fragments out, so a second call gives nothing and both counters
// return to 0.
TEST(FragmentManager, JoinsFragmentsInNumberOrderWhateverTheArrival) {
    FragmentManager manager;
    const QByteArray message = text(3500);
    QList<QByteArray> datagrams = manager.fragmentData(message, 42);
    std::reverse(datagrams.begin(), datagrams.end());
    for (qsizetype i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(manager.processIncomingFragment(datagrams[i], kPeer), 42);
        EXPECT_EQ(manager.isMessageComplete(42, kPeer), i == datagrams.size() - 1);
    }
    EXPECT_EQ(manager.getMessage(42, kPeer), message);
    EXPECT_EQ(manager.getMessage(42, kPeer), std::nullopt);
    EXPECT_EQ(manager.heldBytes(), 0);
    EXPECT_EQ(manager.heldMessages(), 0);
}

// Both sets share id, source and count, so they land in the same message. Fragment 0 of the second
// set is dropped because its place is taken, while its fragment 1 fills an empty one: 1000 bytes
// of the first text, then 500 of the second.
TEST(FragmentManager, FirstCopyWinsUntilAssembledThenAssemblesAgain) {
    FragmentManager manager;
    const auto first = manager.fragmentData(text(1500, 'a'), 5);
    const auto second = manager.fragmentData(text(1500, 'A'), 5);
    manager.processIncomingFragment(first[0], kPeer);
    manager.processIncomingFragment(second[0], kPeer);
    manager.processIncomingFragment(second[1], kPeer);
    EXPECT_EQ(manager.getMessage(5, kPeer), first[0].mid(16) + second[1].mid(16));

    const auto single = manager.fragmentData(text(10), 6);
    // Taking the message out also forgets its id, so a repeat of the same datagram is assembled
    // and delivered again.
    for (int round = 0; round < 2; ++round) {
        manager.processIncomingFragment(single[0], kPeer);
        EXPECT_EQ(manager.getMessage(6, kPeer), text(10));
    }
}

// Both devices use id 9. After mine[0] and theirs[1], fragments 0 and 1 are both present by id
// alone, so without the source in the key the letters of two devices would be joined.
TEST(FragmentManager, DevicesAnsweringAtOnceDoNotSpliceEachOther) {
    FragmentManager manager;
    const auto mine = manager.fragmentData(text(1500, 'a'), 9);
    const auto theirs = manager.fragmentData(text(1500, 'A'), 9);
    manager.processIncomingFragment(mine[0], kPeer);
    manager.processIncomingFragment(theirs[1], kOtherPeer);
    EXPECT_FALSE(manager.isMessageComplete(9, kPeer));
    EXPECT_FALSE(manager.isMessageComplete(9, kOtherPeer));
    manager.processIncomingFragment(theirs[0], kOtherPeer);
    manager.processIncomingFragment(mine[1], kPeer);
    EXPECT_EQ(manager.getMessage(9, kPeer), text(1500, 'a'));
    EXPECT_EQ(manager.getMessage(9, kOtherPeer), text(1500, 'A'));
}

TEST(FragmentManager, RefusesHeadersOutsideTheBounds) {
    // Three rules are broken here: a datagram has at least the 16 header bytes, the count lies in
    // 1 to 1024, and the fragment number lies in 0 to count - 1, so number 2 of 2 is refused. A
    // refusal gives nullopt and leaves nothing held.
    const QList<QByteArray> refused = {
        QByteArray(),
        QByteArray(15, '\0'),
        FragmentManager::createHeaderForMsgId(1, 0, 0, 0) + "x",
        FragmentManager::createHeaderForMsgId(1, 0, 1, -3) + "x",
        FragmentManager::createHeaderForMsgId(1, 0, 1, 1025) + "x",
        FragmentManager::createHeaderForMsgId(1, 2, 1, 2) + "x",
        FragmentManager::createHeaderForMsgId(1, -1, 1, 2) + "x",
    };
    FragmentManager manager;
    for (const QByteArray& datagram : refused) {
        EXPECT_EQ(manager.processIncomingFragment(datagram, kPeer), std::nullopt) << datagram.toHex().toStdString();
    }
    EXPECT_EQ(manager.heldMessages(), 0);
    // The largest count is accepted; a header alone is an empty fragment.
    EXPECT_EQ(manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(1, 1023, 0, 1024), kPeer), 1);
    EXPECT_FALSE(manager.isMessageComplete(1, kPeer));
    // Count 1 with no payload is a complete, empty message, which differs from the nullopt given
    // for one that can't be delivered.
    const QByteArray empty = FragmentManager::createHeaderForMsgId(2, 0, 0, 1);
    manager.processIncomingFragment(empty, kPeer);
    EXPECT_EQ(manager.getMessage(2, kPeer), QByteArray());
}

// Message 3 arrives at 0 s and message 4 at 30000 s. At 60000 s message 3 is exactly at the limit
// and stays. At 60001 s the arrival of message 5 purges it without a call to removeOldFragments,
// leaving 4 and 5.
TEST(FragmentManager, PurgesStaleMessagesWithEveryStoredFragment) {
    ClockedManager clocked;
    FragmentManager& manager = clocked.manager;
    // Two counts for one id: the purge drops both, not only those of the latest count.
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(3, 0, 1, 2) + "a", kPeer);
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(3, 1, 1, 3) + "b", kPeer);
    clocked.now += 30000s;
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(4, 0, 1, 2) + "c", kPeer);
    EXPECT_EQ(manager.heldMessages(), 2);

    clocked.now += 30000s;
    manager.removeOldFragments();
    EXPECT_EQ(manager.heldMessages(), 2) << "exactly 60000 s is not older than the limit";
    clocked.now += 1s;
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(5, 0, 1, 2) + "d", kPeer);
    EXPECT_EQ(manager.heldMessages(), 2);
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(3, 1, 1, 2) + "e", kPeer);
    EXPECT_FALSE(manager.isMessageComplete(3, kPeer)) << "fragment 0 of message 3 was purged";
}

TEST(FragmentManager, CapsHeldBytesDroppingTheOldestMessageFirst) {
    ClockedManager clocked;
    FragmentManager& manager = clocked.manager;
    const QByteArray payload = text(1000);
    const qint64 perFragment = 16 + payload.size() + FragmentManager::kFragmentAllowance;
    // If N fragments fit into the cap, N / 2 + 2 messages of two make at least N + 3, so the cap
    // is exceeded: N = 9 gives 6 messages and 12 fragments. perFragment leaves out the allowance
    // per message, so the cap is reached even sooner.
    const qint32 messages = qint32(FragmentManager::kMaxHeldBytes / perFragment / 2) + 2;
    // Two fragments of three per message: none completes.
    for (qint32 id = 0; id < messages; ++id) {
        clocked.now += 1ms;
        manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(id, 0, 1000, 3) + payload, kPeer);
        manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(id, 1, 1000, 3) + payload, kPeer);
        EXPECT_LE(manager.heldBytes(), FragmentManager::kMaxHeldBytes);
    }
    EXPECT_LT(manager.heldMessages(), messages);
    // The oldest went; the newest can still complete.
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(0, 2, 1000, 3) + payload, kPeer);
    // The first two fragments of message 0 were dropped, so its fragment 2 now stands alone.
    EXPECT_FALSE(manager.isMessageComplete(0, kPeer));
    manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(messages - 1, 2, 1000, 3) + payload, kPeer);
    EXPECT_TRUE(manager.isMessageComplete(messages - 1, kPeer));
}

TEST(FragmentManager, TinyDatagramsAreCountedWithTheirAllowance) {
    FragmentManager manager;
    // 17 is the header and one payload byte. The allowance dominates the bound on how many such
    // messages fit, which datagram length alone would put much higher.
    const qint64 perFragment = 17 + FragmentManager::kFragmentAllowance;
    const qint32 fill = qint32(FragmentManager::kMaxHeldBytes / perFragment) + 100;
    for (qint32 id = 0; id < fill; ++id) {
        manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(id, 0, 1, 2) + "x", kPeer);
    }
    EXPECT_LE(manager.heldBytes(), FragmentManager::kMaxHeldBytes);
    EXPECT_LE(manager.heldMessages(), FragmentManager::kMaxHeldBytes / perFragment);
}

// Each incomplete message costs more than its datagrams: a flood of header-only datagrams, each the
// first of a new message, from addresses read anew each time, holds no more memory than the cap.
TEST(FragmentManager, AFloodOfNewMessagesStaysWithinTheCapInMemory) {
    FragmentManager manager;
    const qint64 before = test::heapInUse();
    for (qint32 id = 0; id < 300000; ++id) {
        // Builds a new string on each pass. QString is implicitly shared, so passing kPeer would
        // let the entries use one buffer, and the measured heap would miss the cost of a source
        // per message.
        const QString source = QString::fromLatin1(QByteArrayLiteral("192.168.1.7:5000"));
        manager.processIncomingFragment(FragmentManager::createHeaderForMsgId(id, 0, 0, 2), source);
    }
    EXPECT_LE(manager.heldBytes(), FragmentManager::kMaxHeldBytes);
    EXPECT_GT(manager.heldMessages(), 1000);
    const qint64 held = test::heapInUse() - before;
    EXPECT_LE(held, FragmentManager::kMaxHeldBytes) << manager.heldMessages() << " messages";
    // heldBytes must not fall below the heap really used, or a cap on heldBytes wouldn't cap
    // memory.
    EXPECT_LE(held, manager.heldBytes()) << "counted less than is held";
}

// The reader's one step against the three steps it replaces, datagram by datagram, over one script:
// messages of one datagram with nothing held, while others are held and twice over, fragments out
// of order and repeated, two counts for one id, two sources, refused headers, and a stale message
// that the next datagram purges.
TEST(FragmentManager, ReceivingInOneStepAnswersWhatTheThreeStepsWould) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    FragmentManager oneStep{[&now] { return now; }};
    FragmentManager threeSteps{[&now] { return now; }};
    const auto cut = [&](qsizetype length, char first, qint32 id) { return oneStep.fragmentData(text(length, first), id); };
    const auto single = cut(10, 'a', 1);
    const auto three = cut(2500, 'b', 2);
    const auto threeAgain = cut(2500, 'B', 2);
    const auto two = cut(1500, 'c', 2);
    const auto theirs = cut(1500, 'd', 3);
    const QByteArray refused = FragmentManager::createHeaderForMsgId(4, 3, 1, 2) + "x";
    const QByteArray stale = FragmentManager::createHeaderForMsgId(5, 0, 1, 2) + "s";
    struct Step {
        QByteArray datagram;
        QString source = kPeer;
        std::chrono::seconds later{0};
    };
    // Counted from 0, step 14 holds fragment 1 of message 2, and the jump of 60001 s at step 15
    // purges it along with message 5. Steps 16 to 18 must then bring three fragments. Had the old
    // one survived, step 17 would complete the message and step 18 would leave a fragment held at
    // the end.
    const QList<Step> script = {
        {single[0]},          {single[0]},     {stale},           {three[2]},         {single[0]},
        {three[0]},           {threeAgain[0]}, {three[1]},        {two[1]},           {two[0]},
        {theirs[1], kOtherPeer}, {refused},    {QByteArray(8, '\1')}, {theirs[0], kOtherPeer}, {three[1]},
        {single[0], kOtherPeer, 60001s},       {three[2]},        {three[0]},         {three[1]},
    };
    int answered = 0;
    for (qsizetype i = 0; i < script.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = script[i];
        now += step.later;
        const FragmentManager::Arrival arrival = oneStep.receiveFragment(step.datagram, step.source);
        const auto id = threeSteps.processIncomingFragment(step.datagram, step.source);
        EXPECT_EQ(arrival.msgId, id);
        // The id is tested first, since a refused datagram has none to ask about. getMessage
        // removes what it returns, so it is called once, and only for a complete message.
        const bool complete = id && threeSteps.isMessageComplete(*id, step.source);
        EXPECT_EQ(arrival.message, complete ? threeSteps.getMessage(*id, step.source) : std::nullopt);
        EXPECT_EQ(oneStep.heldBytes(), threeSteps.heldBytes());
        EXPECT_EQ(oneStep.heldMessages(), threeSteps.heldMessages());
        answered += arrival.message ? 1 : 0;
    }
    // The single message four times; message 2 three times (of three fragments, the second copy of
    // fragment 0 losing; of two; of three again, after the purge took its stale fragment 1); theirs once.
    EXPECT_EQ(answered, 8);
    EXPECT_EQ(oneStep.heldMessages(), 0);
}

// Its last fragment takes a message out before the cap is applied, so it pushes none out.
TEST(FragmentManager, ACompletingFragmentPushesNoMessageOutOverTheCap) {
    FragmentManager manager;
    const QByteArray payload = text(1000);
    const qint64 perFragment = 16 + payload.size() + FragmentManager::kFragmentAllowance;
    const qint64 perMessage = FragmentManager::kMessageAllowance + 2 * perFragment;
    // One message fewer than would fit leaves room for the cost of at least one whole message,
    // enough for the filler to come out positive.
    const qint32 messages = qint32(FragmentManager::kMaxHeldBytes / perMessage) - 1;
    for (qint32 id = 0; id < messages; ++id) {
        manager.receiveFragment(FragmentManager::createHeaderForMsgId(id, 0, 1000, 3) + payload, kPeer);
        manager.receiveFragment(FragmentManager::createHeaderForMsgId(id, 1, 1000, 3) + payload, kPeer);
    }
    // Filled up to less than one fragment below the cap.
    const qint64 filler = FragmentManager::kMaxHeldBytes - manager.heldBytes() - FragmentManager::kMessageAllowance -
                          FragmentManager::kFragmentAllowance - 16 - perFragment / 2;
    ASSERT_GT(filler, 0);
    // The charge goes by the datagram's length, not by the size field, which says 1 here. This
    // leaves perFragment / 2 of room, so one more held fragment would pass the cap.
    manager.receiveFragment(FragmentManager::createHeaderForMsgId(messages, 0, 1, 2) + text(filler), kPeer);
    ASSERT_GT(manager.heldBytes() + perFragment, FragmentManager::kMaxHeldBytes);
    ASSERT_EQ(manager.heldMessages(), messages + 1);

    // Message 0 is the oldest, so a cap applied before assembly would drop it first. Its third
    // fragment completes it instead and frees perMessage, which is why the last check finds the
    // cap less the half fragment of room and less that cost.
    const auto arrival = manager.receiveFragment(FragmentManager::createHeaderForMsgId(0, 2, 1000, 3) + payload, kPeer);
    EXPECT_EQ(arrival.message, payload + payload + payload);
    EXPECT_EQ(manager.heldMessages(), messages);
    EXPECT_EQ(manager.heldBytes(), FragmentManager::kMaxHeldBytes - perFragment / 2 - perMessage);
}
