/*
 * Checks the rules of the topic, event and filter records and of the access checks, all in memory.
 * The middleware has to be started first because the logged-in user enters into the records: a new
 * event takes it as publisher, and the guarded topic setters compare it with the topic's owner.
 * Filters turn their arguments into pattern or date texts, which are read back through getters or
 * through the XML that BrokerUtils writes. The access checks work only from the user, event and
 * topic handed to them.
 */
#include "broker/BrokerSecurityChecker.h"
#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "tests/support/BrokerClientFixture.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

class BrokerRecordsTest : public BrokerClientFixture {
protected:
    void SetUp() override {
        BrokerClientFixture::SetUp();
        ASSERT_TRUE(startMiddleware(QStringLiteral("https://localhost:1/broker")));
    }
};

TEST_F(BrokerRecordsTest, NewTopicAndEvent) {
    const auto topic = TavTopic::create("room", "d");
    EXPECT_EQ(topic->location(), "");
    EXPECT_EQ(topic->owner(), "");
    EXPECT_EQ(topic->registredID(), "");
    // Dates are kept as text, and zero stands for a topic that has not been registered yet.
    EXPECT_EQ(topic->registrationDate(), "0");
    EXPECT_FALSE(topic->isRegistred());
    EXPECT_FALSE(topic->isCommunicating());
    EXPECT_TRUE(topic->isInit());
    EXPECT_TRUE(topic->isReadAccessForAll() && topic->isWriteAccessForAll() &&
                topic->isAnonymousPublication());

    const auto event = TavTopicEvent::create("AUTHORIZE", "d", "payload");
    // The publisher was not passed in: create fills it with the login the fixture started with.
    EXPECT_EQ(event->publisher(), "alice@example.org");
    EXPECT_EQ(event->registrationID(), "");
    EXPECT_EQ(event->getRelatedTopicID(), "");
    EXPECT_EQ(event->publicationDate(), "0");
    EXPECT_EQ(event->duration(), 0);
    EXPECT_FALSE(event->isPublished());
}

TEST_F(BrokerRecordsTest, FlagsChangeOnlyForTheOwner) {
    const auto topic = TavTopic::create("room", "d");
    topic->setReadAccessForAll(false);
    EXPECT_TRUE(topic->isReadAccessForAll()) << "nobody owns a topic with an empty owner";
    // The owner is now set but is not the logged-in user, so the guarded setter leaves the flag as
    // it was without reporting anything.
    topic->setOwner("bob");
    topic->setWriteAccessForAll(false);
    EXPECT_TRUE(topic->isWriteAccessForAll());
    // With the logged-in user as owner, the same setters take effect on all three flags.
    topic->setOwner("alice@example.org");
    topic->setReadAccessForAll(false);
    topic->setWriteAccessForAll(false);
    topic->setAnonymousPublication(false);
    EXPECT_FALSE(topic->isReadAccessForAll() || topic->isWriteAccessForAll() ||
                 topic->isAnonymousPublication());
    topic->setReadAccForAll(true); // unchecked
    EXPECT_TRUE(topic->isReadAccessForAll());
}

TEST_F(BrokerRecordsTest, DurationCodes) {
    const auto event = TavTopicEvent::createBlank();
    // Codes outside 0 to 3 fall back to hour, on both the high and the negative side.
    const std::pair<qint32, const char*> codes[] = {{0, "hour"},  {1, "day"},  {2, "week"},
                                                    {3, "month"}, {7, "hour"}, {-1, "hour"}};
    for (const auto& [code, word] : codes) {
        EXPECT_EQ(event->getDurationString(code), word) << code;
    }
    // Words are matched exactly, with case and spaces. An unknown word gives 0, which cannot be
    // told apart from a real hour.
    const std::pair<const char*, qint32> words[] = {{"day", 1}, {"week", 2}, {"month", 3}, {"hour", 0},
                                                    {"Day", 0}, {" day", 0}, {"", 0}};
    for (const auto& [word, code] : words) {
        EXPECT_EQ(event->getDurationEnum(word), code) << word;
    }
}

TEST_F(BrokerRecordsTest, FilterForms) {
    TavTopicFilter topics;
    // The value is escaped and then framed, so a.b becomes a\.b after the *^ prefix and before the
    // [.\n\r]* tail, whose line feed and carriage return are real characters.
    topics.startWithValue("a.b", TavTopicFilter::kAttName);
    EXPECT_EQ(topics.name(), QString::fromUtf8("*^a\\.b[.\n\r]*"));
    topics.endWithValue("x]y%1", TavTopicFilter::kAttOwner);
    EXPECT_EQ(topics.owner(), QString::fromUtf8("*[.\n\r]*x]y%1$")) << "] is not escaped; %1 stays as given";
    // Each special character gets one backslash except the closing square bracket. The backslash
    // itself is escaped too, but only once, so the ones just added must not be escaped again.
    topics.containsValue("[\\^$.|?*+(){}]", TavTopicFilter::kAttLocation);
    EXPECT_EQ(topics.location(),
              QString::fromUtf8("*[.\n\r]*\\[\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\{\\}][.\n\r]*"));
    topics.specificValue("a.b*", TavTopicFilter::kAttRegistredID);
    EXPECT_EQ(topics.registredID(), "a.b*") << "an exact value is not escaped";
    topics.anyValueForAtt(TavTopicFilter::kAttRegistredID);
    EXPECT_EQ(topics.registredID(), "");

    // Neither 4 nor -1 names an attribute, so both calls must be ignored. The text form shows it:
    // one x remains, the one in the owner pattern.
    topics.setValue("x", 4);
    topics.setValue("x", -1);
    EXPECT_EQ(BrokerUtils::createStringOfTavTopicFilter(topics).count('x'), 1) << "only the owner's x";

    TavEventFilter events;
    const std::pair<int, QString (TavEventFilter::*)() const> attributes[] = {
        {TavEventFilter::kAttName, &TavEventFilter::name},
        {TavEventFilter::kAttPublisher, &TavEventFilter::publisher},
        {TavEventFilter::kAttTopicID, &TavEventFilter::topicID},
        {TavEventFilter::kAttDescription, &TavEventFilter::description},
        {TavEventFilter::kAttRegistredID, &TavEventFilter::registredID}};
    for (const auto& [att, getter] : attributes) {
        // Each attribute receives its own number as value, so two attributes wired to the wrong
        // fields would show up as swapped numbers.
        events.specificValue(QString::number(att), att);
        EXPECT_EQ((events.*getter)(), QString::number(att));
    }
    // The text form serves as a snapshot of the fields it writes, which shows that the
    // out-of-range attribute changed none of them.
    const QString before = BrokerUtils::createStringOfTavEventFilter(events);
    events.setValue("changed", 5);
    EXPECT_EQ(BrokerUtils::createStringOfTavEventFilter(events), before);

    // The date condition is one text: $+ for after, $- for before and $= for at, followed by the
    // milliseconds. Each setter replaces the previous condition.
    events.setsAfter(1000);
    EXPECT_EQ(events.date(), "$+1000");
    // 0.9999 seconds are 999.9 milliseconds, which become 999.
    events.setsBefore(BrokerUtils::dateFromSeconds(0.9999));
    EXPECT_EQ(events.date(), "$-999") << "milliseconds are cut, not rounded";
    // The minus sign belongs to the number here, not to the operator.
    events.setsAt(-1);
    EXPECT_EQ(events.date(), "$=-1");
}

TEST_F(BrokerRecordsTest, AccessChecks) {
    const auto topic = TavTopic::create("room", "d");
    topic->setOwner("owner");
    const auto event = TavTopicEvent::createBlank();
    struct Case {
        const char* who;
        bool readForAll;
        bool writeForAll;
        bool subscribe;
        bool publish;
    };
    // The owner may do both with the two flags off. Anyone else needs the matching flag: read lets
    // them subscribe but not publish, and write the reverse.
    const Case cases[] = {
        {"owner", false, false, true, true}, {"other", false, false, false, false},
        {"other", true, false, true, false}, {"other", false, true, false, true},
        {"", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " read " + std::to_string(c.readForAll) + " write " +
                     std::to_string(c.writeForAll));
        // The unchecked setters are needed because the logged-in user does not own this topic, so
        // the guarded ones would leave the flags unchanged.
        topic->setReadAccForAll(c.readForAll);
        topic->setWriteAccForAll(c.writeForAll);
        // Publishing is judged by the publisher named in the event, not by the logged-in user, so
        // it is set anew for each case.
        event->setPublisher(c.who);
        EXPECT_EQ(BrokerSecurityChecker::checkTopicSubscription(c.who, topic), c.subscribe);
        EXPECT_EQ(BrokerSecurityChecker::checkPublishEvent(event, topic), c.publish);
    }
    EXPECT_FALSE(BrokerSecurityChecker::checkTopicSubscription(QString(), topic));
    // A missing topic or event is answered with a refusal, even for the owner, and is not
    // dereferenced.
    EXPECT_FALSE(BrokerSecurityChecker::checkTopicSubscription("owner", nullptr));
    EXPECT_FALSE(BrokerSecurityChecker::checkPublishEvent(nullptr, topic));
    EXPECT_FALSE(BrokerSecurityChecker::checkPublishEvent(event, nullptr));
}

} // namespace
} // namespace tavmesh::test
