/*
 * Tests an in-memory store of resource descriptions that answers discovery templates and lets
 * entries expire by lease. The fixture creates a store with a cleaner delay of 60 seconds and
 * drops the registered instances at teardown, so entries don't pass from test to test.
 * Descriptions go in through addResource as copies, come out of the matching calls as the stored
 * objects, and leave by removal or when a cleaner tick takes their lease below zero. Expiry is
 * mostly driven by calling checkStore by hand, one call per tick. Expected entries are compared in
 * storage order.
 */
#include "discovery/DiscoveryStore.h"

#include "core/Extensions.h"
#include "discovery/DescriptionMatcher.h"

#include "platform/log/LogSink.h"
#include "platform/runloop/RunLoop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <limits>

using namespace tavmesh;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kOther = QStringLiteral("bob");

// The defaults matter to the expectations: version 0 replaces a stored entry even when versions
// are checked, and a template built without a type argument asks for address entries. An empty uid
// makes the store generate one on registration, while in a template it fits whatever uid is
// stored.
std::shared_ptr<ResourceDescription> makeDesc(const QString& uid, qint32 version = 0,
                                              const QString& type = QStringLiteral("address")) {
    auto d = ResourceDescription::create();
    d->setUid(uid);
    d->setVersion(version);
    d->setResType(type);
    return d;
}

QStringList uidsOf(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& d : list) {
        out << QStringLiteral("%1@%2").arg(d->uid()).arg(d->version());
    }
    return out;
}

QStringList stored(DiscoveryStore& store) {
    QStringList out;
    for (const auto& entry : store.getAllResourceContainers()) {
        out << QStringLiteral("%1@%2/%3")
                   .arg(entry->res()->uid())
                   .arg(entry->res()->version())
                   .arg(entry->userID());
    }
    return out;
}

// GoogleTest constructs a fixture object per test, so instanceOf runs anew each time and creates
// an empty store, provided that TearDown has dropped the previous one.
class DiscoveryStoreTest : public ::testing::Test {
protected:
    void TearDown() override { DiscoveryStore::terminateInstance(); }
    std::shared_ptr<DiscoveryStore> store = DiscoveryStore::instanceOf(QStringLiteral("UserStore"), 60);
};

} // namespace

TEST_F(DiscoveryStoreTest, InstancesPerIdAndDelay) {
    EXPECT_EQ(DiscoveryStore::instanceOf(QStringLiteral("UserStore"), 0), store);
    EXPECT_EQ(DiscoveryStore::instanceOf(QStringLiteral("UserStore")), store);
    // UserStore is found above without a delay because it exists. For an id not yet registered, a
    // delay of 0 or none creates nothing, and neither does a null id with a delay of 20.
    EXPECT_EQ(DiscoveryStore::instanceOf(QStringLiteral("NamingStore"), 0), nullptr);
    EXPECT_EQ(DiscoveryStore::instanceOf(QStringLiteral("NamingStore")), nullptr);
    EXPECT_EQ(DiscoveryStore::instanceOf(QString(), 20), nullptr);
    auto naming = DiscoveryStore::instanceOf(QStringLiteral("NamingStore"), 20);
    ASSERT_TRUE(naming);
    EXPECT_EQ(naming->cleanerDelay(), 20);

    DiscoveryStore::terminateInstance();
    EXPECT_EQ(DiscoveryStore::instanceOf(QStringLiteral("UserStore")), nullptr);
    auto fresh = DiscoveryStore::instanceOf(QStringLiteral("UserStore"), 60);
    ASSERT_TRUE(fresh);
    // The fixture still owns the old store, so the new one can't have been given the same address.
    EXPECT_NE(fresh, store);
    EXPECT_TRUE(fresh->getAllResourceContainers().isEmpty());
}

// The number in a generated uid comes from one counter shared by the stores: UserStore takes 1,
// NamingStore 2, and a new UserStore after termination goes on with 3. The numbers are absolute,
// so the test needs a process in which no uid was generated before it.
TEST_F(DiscoveryStoreTest, UidsCountAcrossStoresAndTermination) {
    auto first = makeDesc(QString());
    EXPECT_EQ(store->addResource(first, kUser, 10, true, true), QStringLiteral("uid_UserStore_ST_1"));
    // The generated uid is also written to the caller's description, although the store keeps a
    // copy.
    EXPECT_EQ(first->uid(), QStringLiteral("uid_UserStore_ST_1"));
    auto naming = DiscoveryStore::instanceOf(QStringLiteral("NamingStore"), 20);
    EXPECT_EQ(naming->addResource(makeDesc(QLatin1String("")), kUser, 10, true, true),
              QStringLiteral("uid_NamingStore_ST_2"));
    DiscoveryStore::terminateInstance();
    auto again = DiscoveryStore::instanceOf(QStringLiteral("UserStore"), 60);
    EXPECT_EQ(again->addResource(makeDesc(QString()), kUser, 10, true, true),
              QStringLiteral("uid_UserStore_ST_3"));
}

// With checking on, a version from 1 up must exceed the stored one: against u@3, both 3 and 2 give
// a null string and change nothing, while 4 replaces the entry. The replacement is appended, so u
// moves from before other to behind it.
TEST_F(DiscoveryStoreTest, RegistrationStoresACopyAndChecksVersions) {
    EXPECT_TRUE(store->addResource(nullptr, kUser, 10, true, true).isNull());

    auto v3 = makeDesc(QStringLiteral("u"), 3);
    ASSERT_EQ(store->addResource(v3, kUser, 10, true, true), QStringLiteral("u"));
    EXPECT_NE(store->getAllResourceContainers().first()->res(), v3);
    ASSERT_EQ(store->addResource(makeDesc(QStringLiteral("other")), kUser, 10, true, true),
              QStringLiteral("other"));

    EXPECT_TRUE(store->addResource(makeDesc(QStringLiteral("u"), 3), kUser, 10, true, true).isNull());
    EXPECT_TRUE(store->addResource(makeDesc(QStringLiteral("u"), 2), kUser, 10, true, true).isNull());
    EXPECT_EQ(stored(*store), (QStringList{"u@3/alice", "other@0/alice"}));

    EXPECT_EQ(store->addResource(makeDesc(QStringLiteral("u"), 4), kUser, 10, true, true),
              QStringLiteral("u"));
    EXPECT_EQ(stored(*store), (QStringList{"other@0/alice", "u@4/alice"}));

    // Version 0 and an unchecked registration always replace.
    EXPECT_EQ(store->addResource(makeDesc(QStringLiteral("u"), 0), kUser, 10, true, true),
              QStringLiteral("u"));
    EXPECT_EQ(store->addResource(makeDesc(QStringLiteral("u"), 5), kUser, 10, true, false),
              QStringLiteral("u"));
    // With checking on, 1 against the stored 5 would be refused; the false in the last place lets
    // it through.
    EXPECT_EQ(store->addResource(makeDesc(QStringLiteral("u"), 1), kUser, 10, true, false),
              QStringLiteral("u"));
    EXPECT_EQ(stored(*store), (QStringList{"other@0/alice", "u@1/alice"}));

    // A peer's version clamped to the smallest int passes like any version below 1.
    const qint32 smallest = std::numeric_limits<qint32>::min();
    EXPECT_EQ(store->addResource(makeDesc(QStringLiteral("u"), smallest), kUser, 10, true, true),
              QStringLiteral("u"));
    EXPECT_EQ(stored(*store), (QStringList{"other@0/alice", QStringLiteral("u@%1/alice").arg(smallest)}));
}

// An entry is identified by uid and user together. removeResource gives true even when the pair
// has no entry, as with the unknown uid or the empty user, but false for an empty uid and for
// version 6 against the stored 7.
TEST_F(DiscoveryStoreTest, RemovalIsPerUser) {
    store->addResource(makeDesc(QStringLiteral("u"), 2), kUser, 10, true, true);
    store->addResource(makeDesc(QStringLiteral("u"), 2), kOther, 10, true, true);
    store->addResource(makeDesc(QStringLiteral("w"), 7), kUser, 10, true, true);
    EXPECT_EQ(stored(*store), (QStringList{"u@2/alice", "u@2/bob", "w@7/alice"}));

    EXPECT_FALSE(store->removeResource(QString(), kUser));
    EXPECT_FALSE(store->removeResource(QLatin1String(""), kUser));
    EXPECT_TRUE(store->removeResource(QStringLiteral("unknown"), kUser));
    EXPECT_TRUE(store->removeResource(QStringLiteral("u"), QString()));
    EXPECT_FALSE(store->removeResource(QStringLiteral("w"), kUser, 6));
    EXPECT_EQ(store->getAllResourceContainers().size(), 3);
    EXPECT_TRUE(store->removeResource(QStringLiteral("w"), kUser, 7));

    EXPECT_TRUE(store->removeResource(QStringLiteral("u"), kOther));
    EXPECT_EQ(stored(*store), (QStringList{"u@2/alice"}));

    // Unlike removeResource, the bulk calls report whether something went: bob's last entry is
    // already gone, so his call gives false, while alice's u@2 makes hers true.
    EXPECT_FALSE(store->unregisterAllResourcesFromUser(QString()));
    EXPECT_FALSE(store->unregisterAllResourcesFromUser(kOther));
    EXPECT_TRUE(store->unregisterAllResourcesFromUser(kUser));
    EXPECT_TRUE(store->getAllResourceContainers().isEmpty());

    store->addResource(makeDesc(QStringLiteral("a")), kUser, 10, true, true);
    store->addResource(makeDesc(QStringLiteral("b")), kOther, 10, true, true);
    store->addResource(makeDesc(QStringLiteral("c")), QString(), 10, true, true);
    // An empty user to spare is refused, not read as nobody. Otherwise this call would clear the
    // store and leave the next one nothing to drop. The next call takes c as well as b, since an
    // entry without a user isn't alice's.
    EXPECT_FALSE(store->unregisterAllResourcesFromAllUsersExcept(QLatin1String("")));
    EXPECT_TRUE(store->unregisterAllResourcesFromAllUsersExcept(kUser));
    EXPECT_EQ(stored(*store), (QStringList{"a@0/alice"}));
    EXPECT_FALSE(store->unregisterAllResourcesFromAllUsersExcept(kUser));
}

// Answers come in storage order, and n1 fits both templates yet is given once. With true as the
// last argument only entries registered as local count, which leaves out n2. A uid pattern may
// hold a wildcard, so *1 finds n1 and r1.
TEST_F(DiscoveryStoreTest, DiscoveryAnswersStoredDescriptionsOnce) {
    store->addResource(makeDesc(QStringLiteral("n1"), 0, QStringLiteral("address")), kUser, 10, true, true);
    store->addResource(makeDesc(QStringLiteral("r1"), 0, QStringLiteral("room")), kUser, 10, false, true);
    store->addResource(makeDesc(QStringLiteral("n2"), 0, QStringLiteral("address")), kOther, 10, false, true);

    auto addresses = makeDesc(QString(), 0, QStringLiteral("address"));
    auto anything = makeDesc(QString(), 0, QString());
    EXPECT_EQ(uidsOf(store->getMultipleMatchingResources({addresses, anything}, 5, false)),
              (QStringList{"n1@0", "r1@0", "n2@0"}));
    EXPECT_EQ(uidsOf(store->getMultipleMatchingResources({addresses}, 5, true)), QStringList{"n1@0"});
    EXPECT_EQ(uidsOf(store->getMatchingResources(makeDesc(QStringLiteral("*1"), 0, QString()), 5, false)),
              (QStringList{"n1@0", "r1@0"}));
    EXPECT_TRUE(store->getMultipleMatchingResources({}, 5, false).isEmpty());

    // The answer is the stored object itself.
    const auto found = store->getMatchingResources(makeDesc(QStringLiteral("r1"), 0, QString()), 5, false);
    ASSERT_EQ(found.size(), 1);
    found.first()->setVersion(9);
    EXPECT_EQ(store->getAllResourceContainers().at(1)->res()->version(), 9);
}

// Templates that name one uid exactly are answered by comparing uids first: the answers must be
// those of the matcher itself, also for stored uids that end in a line end, carry escaped
// characters or are another uid's prefix, and together with the template's other criteria.
TEST_F(DiscoveryStoreTest, ExactUidTemplatesAnswerAsTheMatcher) {
    // Near misses of a.b: line ends behind it, another character in place of the dot, one more
    // letter at the end. The others hold characters that have a meaning in patterns.
    const QStringList uids{QStringLiteral("a.b"), QStringLiteral("a.b\n"), QStringLiteral("a.b\r\n"),
                           QStringLiteral("axb"), QStringLiteral("a.bc"), QStringLiteral("tav+1(x)"),
                           QStringLiteral(">3"), QStringLiteral("a.b\n\n")};
    QList<std::shared_ptr<ResourceDescription>> held;
    for (const QString& uid : uids) {
        // One uid gets another type, so the type criterion can decide even where the uid fits.
        auto d = makeDesc(uid, 0, uid == QStringLiteral("a.b\r\n") ? QStringLiteral("room") : QStringLiteral("address"));
        store->addResource(d, kUser, 10, true, false);
        held.append(d);
    }
    const QStringList patterns{Extensions::escapeRegExpChar(QStringLiteral("a.b")),
                               QStringLiteral("a.b"),
                               Extensions::escapeRegExpChar(QStringLiteral("tav+1(x)")),
                               QStringLiteral("\\>3"),
                               QStringLiteral("*a.b"),
                               QStringLiteral("a\\.b\\n")};
    for (const QString& pattern : patterns) {
        for (const QString& type : {QString(), QStringLiteral("address")}) {
            auto request = makeDesc(pattern, 0, type);
            // expected is the matcher's answer to the request alone; withSecond adds axb, which
            // the second template names. The or appends an axb that fits both templates once, as
            // the store must do.
            QStringList expected;
            QStringList withSecond;
            for (const auto& d : held) {
                const bool matches = DescriptionMatcher::matchesRequest(*request, *d);
                if (matches) {
                    expected << QStringLiteral("%1@0").arg(d->uid());
                }
                if (matches || d->uid() == QStringLiteral("axb")) {
                    withSecond << QStringLiteral("%1@0").arg(d->uid());
                }
            }
            // Beside a second template, so that each entry is still answered once.
            const auto found = store->getMultipleMatchingResources({request, makeDesc(QStringLiteral("axb"))}, 5, false);
            EXPECT_EQ(uidsOf(store->getMatchingResources(request, 5, false)), expected) << pattern.toStdString();
            EXPECT_EQ(uidsOf(found), withSecond) << pattern.toStdString();
        }
    }
}

// The entries are filed by uid: a uid changed on a stored description after storing, a stored
// description replaced, and every way of removing entries must leave the answers those of the
// matcher run over every entry.
TEST_F(DiscoveryStoreTest, ExactUidAnswersFollowStoredUidsChangedLater) {
    // Runs the matcher over the entries as they stand now, so the expectation follows whatever the
    // step changed, and then asks the store the same. c is asked beside each uid to cover the path
    // for several templates; for c itself both templates are equal, and an entry must still come
    // once.
    const auto expectAsTheMatcher = [this](const char* step) {
        const auto second = makeDesc(QStringLiteral("c"), 0, QString());
        for (const char* uid : {"a", "b", "c", "d", "moved"}) {
            const auto request = makeDesc(QString::fromLatin1(uid), 0, QString());
            ResourceDescriptionList scanned;
            ResourceDescriptionList withSecond;
            for (const auto& entry : store->getAllResourceContainers()) {
                const bool matches = DescriptionMatcher::matchesRequest(*request, *entry->res());
                if (matches) {
                    scanned.append(entry->res());
                }
                if (matches || DescriptionMatcher::matchesRequest(*second, *entry->res())) {
                    withSecond.append(entry->res());
                }
            }
            EXPECT_EQ(uidsOf(store->getMatchingResources(request, 5, false)), uidsOf(scanned))
                << step << ", uid " << uid;
            EXPECT_EQ(uidsOf(store->getMultipleMatchingResources({request, second}, 5, false)), uidsOf(withSecond))
                << step << ", uid " << uid << " beside c";
        }
    };
    for (const char* uid : {"a", "b", "c"}) {
        store->addResource(makeDesc(QString::fromLatin1(uid)), kUser, 10, true, false);
    }
    store->addResource(makeDesc(QStringLiteral("d")), kOther, 10, true, false);
    expectAsTheMatcher("stored");
    ASSERT_EQ(store->getMatchingResources(makeDesc(QStringLiteral("a")), 5, false).size(), 1);

    // Renames the stored object through an answer, so no method of the store is told. The entry
    // was filed as a and must now be found as moved.
    store->getMatchingResources(makeDesc(QStringLiteral("a")), 5, false).first()->setUid(QStringLiteral("moved"));
    EXPECT_EQ(uidsOf(store->getMatchingResources(makeDesc(QStringLiteral("moved")), 5, false)),
              QStringList{"moved@0"});
    expectAsTheMatcher("a answered, then renamed");
    store->getAllResourceContainers().at(1)->res()->setUid(QStringLiteral("a"));
    expectAsTheMatcher("b renamed to a");
    // Swaps the description object inside the entry. Together with the renamed b, two entries now
    // have the uid a.
    store->getAllResourceContainers().at(2)->setRes(makeDesc(QStringLiteral("a")));
    EXPECT_EQ(uidsOf(store->getMatchingResources(makeDesc(QStringLiteral("a")), 5, false)),
              (QStringList{"a@0", "a@0"}));
    expectAsTheMatcher("c replaced by an a");

    // Both entries now named a were added under other uids, b and c, so this removal meets names
    // that have changed since.
    EXPECT_TRUE(store->removeResource(QStringLiteral("a"), kUser));
    expectAsTheMatcher("the a removed");
    EXPECT_TRUE(store->unregisterAllResourcesFromUser(kOther));
    expectAsTheMatcher("the other user's gone");
    // The timeouts prepare the two ticks below. d starts with lease 0 and falls to -60 on the
    // first, so it goes; c and b start at 300 and still have 180 after both.
    store->addResource(makeDesc(QStringLiteral("d")), kOther, 0, true, false);
    store->addResource(makeDesc(QStringLiteral("c")), kOther, 100, true, false);
    store->addResource(makeDesc(QStringLiteral("b")), kUser, 100, true, false);
    expectAsTheMatcher("stored again");
    store->checkStore(nullptr);
    store->checkStore(nullptr);
    expectAsTheMatcher("expired");
    // The entries left from the start had a lease of 30 and went with the first tick. Of those
    // added again, b is alice's and goes here, which leaves c.
    EXPECT_TRUE(store->unregisterAllResourcesFromAllUsersExcept(kOther));
    expectAsTheMatcher("all but the other user's gone");
    EXPECT_EQ(stored(*store), QStringList{"c@0/bob"});
}

// The store holds the objects its answers give out, not the descriptions it was given (it stores
// copies) nor equal ones; a held one stays held when its uid changes, and not once removed.
TEST_F(DiscoveryStoreTest, HoldsTheObjectsItsAnswersGive) {
    const auto given = makeDesc(QStringLiteral("a.b"));
    store->addResource(given, kUser, 10, true, false);
    store->addResource(makeDesc(QStringLiteral("a.b")), kOther, 10, true, false);
    const auto answered = store->getMatchingResources(makeDesc(QStringLiteral("a\\.b"), 0, QString()), 5, false);
    ASSERT_EQ(answered.size(), 2);
    EXPECT_TRUE(store->holds(answered[0]));
    EXPECT_TRUE(store->holds(answered[1]));
    EXPECT_FALSE(store->holds(given));
    EXPECT_FALSE(store->holds(makeDesc(QStringLiteral("a.b"))));
    EXPECT_FALSE(store->holds(nullptr));
    answered[0]->setUid(QStringLiteral("renamed"));
    EXPECT_TRUE(store->holds(answered[0]));
    // answered keeps bob's object alive after his entry goes, so the false below comes from the
    // removal and not from a dead pointer.
    EXPECT_TRUE(store->unregisterAllResourcesFromUser(kOther));
    EXPECT_FALSE(store->holds(answered[1]));
    EXPECT_TRUE(store->holds(answered[0]));
}

// A lease is three times the timeout, and a tick takes off the cleaner delay of 60. t20 starts at
// 60, reads 0 after the first tick and goes on the second; t60 starts at 180 and reads 120, 60 and
// 0 before the fourth removes it; t0 falls to -60 on the first. An entry goes below zero, not at
// zero.
TEST_F(DiscoveryStoreTest, CleanerLowersLeasesAndDropsExpiredEntries) {
    store->addResource(makeDesc(QStringLiteral("t20")), kUser, 20, true, true);
    store->addResource(makeDesc(QStringLiteral("t60")), kUser, 60, true, true);
    store->addResource(makeDesc(QStringLiteral("t0")), kUser, 0, true, true);
    const auto held = store->getMatchingResources(makeDesc(QStringLiteral("t20")), 0, false);
    ASSERT_EQ(held.size(), 1);

    QList<QStringList> afterTicks;
    for (int tick = 0; tick < 5; ++tick) {
        store->checkStore(nullptr);
        QStringList leases;
        for (const auto& e : store->getAllResourceContainers()) {
            leases << QStringLiteral("%1:%2").arg(e->res()->uid()).arg(e->durationSeconds());
        }
        afterTicks << leases;
    }
    EXPECT_EQ(afterTicks[0], (QStringList{"t20:0", "t60:120"}));
    EXPECT_EQ(afterTicks[1], (QStringList{"t60:60"}));
    EXPECT_EQ(afterTicks[2], (QStringList{"t60:0"}));
    EXPECT_TRUE(afterTicks[3].isEmpty());

    // A description handed out earlier stays valid after its entry is gone.
    EXPECT_EQ(held.first()->uid(), QStringLiteral("t20"));
}

// Tripling either limit of int would leave the 32-bit range, so the result stops at the nearest
// end. A wrapped product could turn a very long lease into a negative one, which the next tick
// would drop.
TEST_F(DiscoveryStoreTest, LeaseIsClampedTo32Bits) {
    EXPECT_EQ(DiscoveryStore::leaseForTimeout(60), 180);
    EXPECT_EQ(DiscoveryStore::leaseForTimeout(-5), -15);
    EXPECT_EQ(DiscoveryStore::leaseForTimeout(std::numeric_limits<int>::max()),
              std::numeric_limits<qint32>::max());
    EXPECT_EQ(DiscoveryStore::leaseForTimeout(std::numeric_limits<int>::min()),
              std::numeric_limits<qint32>::min());

    store->addResource(makeDesc(QStringLiteral("long")), kUser, std::numeric_limits<int>::max(), true, true);
    store->checkStore(nullptr);
    EXPECT_EQ(store->getAllResourceContainers().first()->durationSeconds(),
              std::numeric_limits<qint32>::max() - 60);
}

// With a delay of 1 second, the first tick takes the entry's lease from 0 to -1 and empties the
// store. The wait ends on that condition, with 10 seconds as its limit.
TEST_F(DiscoveryStoreTest, CleanerRunsOnTheMainRunLoop) {
    auto quick = DiscoveryStore::instanceOf(QStringLiteral("Quick"), 1);
    quick->addResource(makeDesc(QStringLiteral("gone")), kUser, 0, true, true);
    const bool emptied =
        platform::RunLoop::main()->runUntil([&] { return quick->getAllResourceContainers().isEmpty(); },
                                            std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(emptied);

    // A terminated store's cleaner no longer runs.
    quick->addResource(makeDesc(QStringLiteral("kept")), kUser, 0, true, true);
    // A tick would drop the new entry, and 2.5 seconds cover two of them, so its survival shows
    // that the cleaner has stopped. terminate leaves the entries in place.
    quick->terminate();
    platform::RunLoop::main()->runFor(std::chrono::milliseconds(2500));
    EXPECT_EQ(quick->getAllResourceContainers().size(), 1);
}

// The uid x%2 contains a QString placeholder, and the line must carry it unchanged. Filling in the
// message one arg at a time would let the store size replace the %2 inside the uid.
TEST_F(DiscoveryStoreTest, RegistrationLogLine) {
    TavLogger::getLogFor(QStringLiteral("DiscoveryStore"))->setCurrentLevel(1);
    platform::LogCapture capture;
    store->addResource(makeDesc(QStringLiteral("x%2")), kUser, 10, true, true);
    EXPECT_TRUE(capture.contains(
        QStringLiteral("-[DiscoveryStore addResource:fromUser:withTimeoutInSeconds:isLocal:andCheckVersion:] "
                       " - registered x%2, "
                       "total store size 1")))
        << capture.lines().join(QLatin1Char('\n')).toStdString();
}
