/*
 * Checks how broker records are turned into XML text and read back, and how dates are converted
 * between text, seconds and milliseconds. The writers are static and their output is compared byte
 * for byte, while reading goes through a BrokerUtils object that can be used for several texts in
 * turn. Readers tolerate unknown, missing and repeated elements but answer nothing for text that
 * is not well formed. No middleware is started here, so owners and publishers are set by hand.
 */
#include "broker/BrokerUtils.h"

#include "broker/NotificationEvent.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "core/Base64.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

// The write flag goes through the unchecked setter because nobody is logged in as owner1, and the
// guarded one works only for the owner. Having one flag false also shows that the writer does not
// mix up the three.
std::shared_ptr<TavTopic> roomTopic() {
    auto topic = TavTopic::create("room", "d");
    topic->setOwner("owner1");
    topic->setRegistredID("T1");
    topic->setRegistrationDate("1000");
    topic->setWriteAccForAll(false);
    return topic;
}

TEST(BrokerUtils, RecordTexts) {
    EXPECT_EQ(
        BrokerUtils::createStringOfTavTopic(*roomTopic()),
        "<TavTopic>\n<Name>room</Name>\n<RegistredID>T1</RegistredID>\n<Owner>owner1</Owner>\n"
        "<Description>d</Description>\n<Location></Location>\n<RegistrationDate>1000</RegistrationDate>\n"
        "<readAccessForALL>true</readAccessForALL>\n<writeAccessForALL>false</writeAccessForALL>\n"
        "<anonymousPublication>true</anonymousPublication>\n</TavTopic>");

    auto event = TavTopicEvent::create("n", "d", QByteArray());
    // The publisher is set explicitly, so the expected text does not depend on a login.
    event->setPublisher("p");
    EXPECT_EQ(BrokerUtils::createStringOfTavEvent(*event),
              "<TavEvent>\n<Name>n</Name>\n<RegistredID></RegistredID>\n<Publisher>p</Publisher>\n"
              "<Description>d</Description>\n<Location></Location>\n<RelatedTopic></RelatedTopic>\n"
              "<PublicationDate>0</PublicationDate>\n<Data></Data>\n<Duration>hour</Duration>\n</TavEvent>");
    // The id given here loses to the topic object set next: the writer takes T1 from that object.
    event->setRelatedTopicID("ignored");
    event->setRelatedTopic(roomTopic());
    event->setData("hi");
    event->setDuration(3);
    const QString related = BrokerUtils::createStringOfTavEvent(*event);
    EXPECT_TRUE(related.contains("<RelatedTopic>T1</RelatedTopic>")) << "the related topic's own id";
    // The two bytes of hi are aGk= in Base64, and duration code 3 is written as the word month.
    EXPECT_TRUE(related.contains("<Data>aGk=</Data>\n<Duration>month</Duration>"));

    TavTopicFilter topics;
    topics.setsAfter(5);
    EXPECT_EQ(BrokerUtils::createStringOfTavTopicFilter(topics),
              "<TavTopicFilter>\n<Name></Name>\n<RegistredID></RegistredID>\n<Owner></Owner>\n"
              "<Location></Location>\n<RegistrationDate>$+5</RegistrationDate>\n</TavTopicFilter>");
    TavEventFilter events;
    events.setTopicID("T1");
    EXPECT_EQ(BrokerUtils::createStringOfTavEventFilter(events),
              "<TavEventFilter>\n<Name></Name>\n<RegistredID></RegistredID>\n<Publisher></Publisher>\n"
              "<Description></Description>\n<Location></Location>\n<PublicationDate></PublicationDate>\n"
              "<RelatedTopic>T1</RelatedTopic>\n</TavEventFilter>\n")
        << "only the event filter ends with a line feed";
}

TEST(BrokerUtils, EscapingRoundTrip) {
    EXPECT_EQ(BrokerUtils::xmlStringForValue("a<b&c", "Description"),
              "<Description>a&lt;b&amp;c</Description>\n");
    EXPECT_EQ(BrokerUtils::xmlStringForValue(QString(), "Name"), "<Name></Name>\n");
    // Quotes, apostrophes and tabs stay as they are in element text. The carriage return becomes a
    // character reference because an XML parser turns a raw one into a line feed, which would
    // change the value on the way back.
    EXPECT_EQ(BrokerUtils::xmlStringForValue("\"q'\tx\ry>", "N"), "<N>\"q'\tx&#13;y&gt;</N>\n");

    auto topic = roomTopic();
    // This value gathers what could be damaged on the way: markup characters, a CR LF pair, the
    // sequence ]]> that XML forbids in plain text, and a letter that takes two bytes in UTF-8.
    topic->setDescription("a<b&c \"x\" 'y'\r\nz ]]> \xc3\xa9");
    topic->setLocation("[.\n\r]*");
    BrokerUtils reader;
    const auto back = reader.loadTavTopicFromXMLString(BrokerUtils::createStringOfTavTopic(*topic));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description(), topic->description());
    EXPECT_EQ(back->location(), topic->location());
    // Comparing the whole texts also covers the fields that are not checked one by one, such as
    // the owner, the date and the flags.
    EXPECT_EQ(BrokerUtils::createStringOfTavTopic(*back), BrokerUtils::createStringOfTavTopic(*topic));
}

TEST(BrokerUtils, ReadersAreLenient) {
    BrokerUtils reader;
    // Only the word true in lower case counts, after trimming. True and 1 therefore both turn a
    // flag off, although a flag whose element is missing stays on. The unknown element is passed
    // over.
    const auto flags = reader.loadTavTopicFromXMLString(
        "<TavTopic><readAccessForALL> true </readAccessForALL><writeAccessForALL>True</writeAccessForALL>"
        "<anonymousPublication>1</anonymousPublication><Unknown>x</Unknown></TavTopic>");
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->isReadAccessForAll());
    EXPECT_FALSE(flags->isWriteAccessForAll());
    EXPECT_FALSE(flags->isAnonymousPublication());

    const auto named =
        reader.loadTavTopicFromXMLString("<TavTopic><Name>x</Name><Name> y </Name></TavTopic>");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name(), "y") << "the last one wins, trimmed";
    EXPECT_EQ(named->owner(), "");
    EXPECT_EQ(named->registrationDate(), "0");
    EXPECT_TRUE(named->isReadAccessForAll() && named->isWriteAccessForAll() &&
                named->isAnonymousPublication());
    // The text carries no broker, so a topic read from it is bound to none until someone sets it.
    EXPECT_FALSE(named->broker());

    // RelatedTopic fills the filter's topic id. Owner belongs to topic filters, so an event filter
    // skips it without failing.
    const auto filter = reader.loadTavEventFilterFromXMLString(
        "<TavEventFilter><Publisher>user2</Publisher><RelatedTopic>T9</RelatedTopic>"
        "<PublicationDate>$-7</PublicationDate><Owner>ignored</Owner></TavEventFilter>");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->publisher(), "user2");
    EXPECT_EQ(filter->topicID(), "T9");
    EXPECT_EQ(filter->date(), "$-7");

    const auto week = reader.loadTavEventFromXMLString("<TavEvent><Duration>week</Duration></TavEvent>");
    ASSERT_TRUE(week);
    EXPECT_EQ(week->duration(), 2);
    // An event read from text keeps null for what the text did not mention, unlike a topic, whose
    // missing date reads as 0.
    EXPECT_TRUE(week->name().isNull() && week->publisher().isNull() && week->publicationDate().isNull());
    EXPECT_TRUE(week->data().isNull());

    // The line feed inside the Base64 data does not disturb decoding. Week with a capital is not a
    // known word, so the duration falls back to 0.
    const auto event = reader.loadTavEventFromXMLString(
        "<TavEvent><RelatedTopic>T1</RelatedTopic><Data>aGk=\n</Data><Duration>Week</Duration>"
        "<RegistredID>E1</RegistredID></TavEvent>");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getRelatedTopicID(), "T1");
    EXPECT_FALSE(event->relatedTopic()) << "reading sets only the id";
    EXPECT_EQ(event->data(), "hi");
    EXPECT_EQ(event->duration(), 0);
    EXPECT_EQ(event->registrationID(), "E1");

    const auto topicFilter = reader.loadTavTopicFilterFromXMLString(
        "<TavTopicFilter><RegistrationDate>$=3</RegistrationDate><Owner>o</Owner></TavTopicFilter>");
    ASSERT_TRUE(topicFilter);
    EXPECT_EQ(topicFilter->date(), "$=3");
    EXPECT_EQ(topicFilter->owner(), "o");
}

TEST(BrokerUtils, BadTextsAnswerNothingWithDebugLines) {
    // The messages checked below are written at debug level, so the level has to be lowered before
    // the reader runs.
    TavLogger::setDefaultLevel(QStringLiteral("DEBUG"));
    platform::LogCapture capture;
    BrokerUtils reader;
    // A null string has a message of its own and is told apart from the empty text tried in the
    // loop.
    EXPECT_FALSE(reader.loadTavTopicFromXMLString(QString()));
    EXPECT_TRUE(capture.contains(
        "DEBUG -[BrokerUtils loadTavTopicFromXMLString:] Error trying to parse NULL message"));
    // Earlier lines are dropped so that the checks after the loop can only be met by the malformed
    // texts.
    capture.clear();
    // In the second text Name is never closed. The parser has already seen the start of an event
    // by then, yet the half-read record must not be returned.
    for (const QString& bad :
         {QString(""), QStringLiteral("<TavEvent><Name>x</TavEvent>"), QStringLiteral("not xml")}) {
        EXPECT_FALSE(reader.loadTavEventFromXMLString(bad)) << qPrintable(bad);
    }
    EXPECT_TRUE(capture.contains("DEBUG -[BrokerUtils parser:parseErrorOccurred:] Parsing error"));
    EXPECT_TRUE(
        capture.contains("DEBUG -[BrokerUtils loadTavEventFromXMLString:] Error parsing message not xml"));
    // The reader is reusable after a failure.
    EXPECT_TRUE(reader.loadTavEventFromXMLString("<TavEvent/>"));
}

TEST(BrokerUtils, NotificationCarriesAnEventInBase64) {
    auto event = TavTopicEvent::createBlank();
    event->setName("CONNECT");
    event->setRelatedTopic(roomTopic());
    // The inner event is encoded, so its own tags, including a second RelatedTopic, cannot be
    // confused with those of the notification around it.
    const QString inner = Base64::encode(BrokerUtils::createStringOfTavEvent(*event).toUtf8());
    BrokerUtils reader;
    const auto notification = reader.loadNotificationEventFromXMLString(
        "<Notification><RelatedTopic>T1</RelatedTopic><TavEvent>" + inner + "</TavEvent></Notification>");
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->topicID(), "T1");
    // One call reads both levels: the reader decodes the payload and parses the event inside it,
    // so the caller gets a finished record.
    ASSERT_TRUE(notification->event());
    EXPECT_EQ(notification->event()->name(), "CONNECT");
    EXPECT_EQ(notification->event()->getRelatedTopicID(), "T1");

    // The bytes ff and fe cannot occur in UTF-8, so the payload is rejected although a well-formed
    // element follows them. Only the event is missing then; the notification itself is still
    // returned.
    const auto notUtf8 = reader.loadNotificationEventFromXMLString(
        "<Notification><TavEvent>" + Base64::encode(QByteArray("\xff\xfe<TavEvent/>")) +
        "</TavEvent></Notification>");
    ASSERT_TRUE(notUtf8);
    EXPECT_FALSE(notUtf8->event());
    EXPECT_EQ(notUtf8->topicID(), "");
}

TEST(BrokerUtils, Dates) {
    EXPECT_EQ(BrokerUtils::dateToString(0), "0");
    EXPECT_EQ(BrokerUtils::dateToString(1734567890123), "1734567890123");
    // The longest leading number counts: blanks before it and other characters after it are
    // ignored, and without a number the answer is 0. Fractions are cut toward zero, so -1.9 gives
    // -1. An exponent is applied, as in .5e4 = 5000, but an E without digits is dropped.
    // 9007199254740993 is 2 to the power 53 plus 1, which a double cannot hold, so whole numbers
    // must not pass through one. Values too large, such as 1e30, stop at the greatest 64-bit
    // number.
    const std::pair<const char*, qint64> texts[] = {
        {"1500", 1500},
        {"abc", 0},
        {"", 0},
        {"  42xyz", 42},
        {"\t-7", -7},
        {"+8", 8},
        {"1.9", 1},
        {"-1.9", -1},
        {"1e3", 1000},
        {"2E", 2},
        {".5e4", 5000},
        {"12.", 12},
        {"- 3", 0},
        {"9007199254740993", 9007199254740993},
        {"1e30", std::numeric_limits<qint64>::max()},
    };
    for (const auto& [text, date] : texts) {
        EXPECT_EQ(BrokerUtils::stringToDate(text), date) << text;
    }
    EXPECT_EQ(BrokerUtils::dateFromSeconds(1.5), 1500);
    // -0.0019 seconds are -1.9 milliseconds, and cutting toward zero gives -1, where rounding
    // would give -2.
    EXPECT_EQ(BrokerUtils::dateFromSeconds(-0.0019), -1);
}

} // namespace
} // namespace tavmesh::test
