#include "broker/PushedEventReader.h"

#include "broker/BrokerUtils.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

QByteArray eventText(const QString& name) {
    auto event = TavTopicEvent::create(name, "d", "payload");
    event->setPublisher("alice@example.org");
    event->setRegistrationID("E-" + name);
    event->setPublicationDate("1700000000000");
    auto topic = TavTopic::create("room", "d");
    topic->setRegistredID("T1");
    event->setRelatedTopic(topic);
    return BrokerUtils::createStringOfTavEvent(*event).toUtf8();
}

// What every broker name of the process is given for one pushed text: the same values, each in an
// event of its own.
TEST(PushedEventReader, EachCallerGetsAnEventOfItsOwnWithTheTextsValues) {
    const QByteArray text = eventText("n1");
    const auto first = PushedEventReader::read(text);
    const auto second = PushedEventReader::read(text);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    for (const auto& event : {first, second}) {
        EXPECT_EQ(event->name(), "n1");
        EXPECT_EQ(event->publisher(), "alice@example.org");
        EXPECT_EQ(event->registrationID(), "E-n1");
        EXPECT_EQ(event->publicationDate(), "1700000000000");
        EXPECT_EQ(event->getRelatedTopicID(), "T1");
        EXPECT_EQ(event->data(), "payload");
    }
    first->setName("changed");
    EXPECT_EQ(second->name(), "n1");
    EXPECT_EQ(PushedEventReader::read(text)->name(), "n1") << "a listener's change reaches no later caller";
}

// Texts that differ by one character, texts read long ago and texts that are no event each read
// as themselves.
TEST(PushedEventReader, EveryTextReadsAsItself) {
    QList<QByteArray> texts;
    for (int i = 0; i < PushedEventReader::kKeptTexts + 3; ++i) {
        texts << eventText(QStringLiteral("n%1").arg(i % 10));
    }
    for (int round = 0; round < 2; ++round) {
        for (qsizetype i = 0; i < texts.size(); ++i) {
            const auto event = PushedEventReader::read(texts.at(i));
            ASSERT_TRUE(event);
            EXPECT_EQ(event->name(), QStringLiteral("n%1").arg(i % 10)) << round << " " << i;
        }
    }
    for (const QByteArray& bad : {QByteArray(), QByteArray("<TavEvent>"), QByteArray("\xff\xfe")}) {
        EXPECT_FALSE(PushedEventReader::read(bad)) << bad.toHex().constData();
        EXPECT_FALSE(PushedEventReader::read(bad)) << "again: " << bad.toHex().constData();
    }
    const QByteArray large = eventText(QString(PushedEventReader::kMaxKeptText, QLatin1Char('x')));
    EXPECT_EQ(PushedEventReader::read(large)->name().size(), PushedEventReader::kMaxKeptText);
}

} // namespace
} // namespace tavmesh::test
