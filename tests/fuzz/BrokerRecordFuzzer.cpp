// libFuzzer target for the broker's record readers (the server reads every client's texts with them):
// any bytes must be read without a fault by each of the five readers, and every record read must
// write to a text that reads back to a record writing the same text.
#include "broker/BrokerUtils.h"
#include "broker/NotificationEvent.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace tavmesh;

// The event writer takes the related topic's id from the topic record, the reader gives only the id.
QString eventText(const TavTopicEvent& event) {
    auto withTopic = TavTopicEvent::createBlank();
    withTopic->setName(event.name());
    withTopic->setRegistrationID(event.registrationID());
    withTopic->setPublisher(event.publisher());
    withTopic->setDescription(event.description());
    withTopic->setLocation(event.location());
    withTopic->setPublicationDate(event.publicationDate());
    withTopic->setData(event.data());
    withTopic->setDuration(event.duration());
    auto topic = TavTopic::create(QString(), QString());
    topic->setRegistredID(event.getRelatedTopicID());
    withTopic->setRelatedTopic(topic);
    return BrokerUtils::createStringOfTavEvent(*withTopic);
}

template <class Read, class Write>
void checkStable(BrokerUtils& reader, const QString& input, Read read, Write write) {
    const auto first = read(reader, input);
    if (!first) {
        return;
    }
    const QString text = write(*first);
    const auto second = read(reader, text);
    if (!second) {
        fuzz::fail("a written record does not read back");
    }
    if (write(*second) != text) {
        fuzz::fail("a record reads back differently");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = (fuzz::silenceLog(), true);
    (void)silenced;
    const QString input =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    BrokerUtils reader;
    checkStable(
        reader, input, [](BrokerUtils& r, const QString& t) { return r.loadTavTopicFromXMLString(t); },
        [](const TavTopic& t) { return BrokerUtils::createStringOfTavTopic(t); });
    checkStable(
        reader, input, [](BrokerUtils& r, const QString& t) { return r.loadTavTopicFilterFromXMLString(t); },
        [](const TavTopicFilter& f) { return BrokerUtils::createStringOfTavTopicFilter(f); });
    checkStable(
        reader, input, [](BrokerUtils& r, const QString& t) { return r.loadTavEventFromXMLString(t); },
        [](const TavTopicEvent& e) { return eventText(e); });
    checkStable(
        reader, input, [](BrokerUtils& r, const QString& t) { return r.loadTavEventFilterFromXMLString(t); },
        [](const TavEventFilter& f) { return BrokerUtils::createStringOfTavEventFilter(f); });
    if (const auto notification = reader.loadNotificationEventFromXMLString(input)) {
        if (const auto event = notification->event()) {
            (void)eventText(*event);
        }
    }
    (void)BrokerUtils::stringToDate(input);
    return 0;
}
