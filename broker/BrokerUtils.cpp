/*
 * Turns broker records into XML text and back. The writers hand their fields to record, which lays
 * them out between root tags. A reader parks a blank record in a member and runs load; the parser
 * then calls back into this object, and endElement passes each closed element to the process
 * method of the current kind, which fills the parked record. These members are shared by all
 * readers of one object, so a reader holds mutex_ for its whole parse.
 */
#include "broker/BrokerUtils.h"

#include "broker/NotificationEvent.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "core/Base64.h"
#include "core/Extensions.h"

#include <QStringDecoder>
#include <cmath>
#include <limits>

namespace tavmesh {

namespace {

constexpr int kNoQuote = -1;
// Parser errors are logged under this one name whichever reader ran; load adds messages under the
// reader's own name.
constexpr const char* kParseErrorFunction = "-[BrokerUtils parser:parseErrorOccurred:]";
constexpr const char* kNullMessage = "Error trying to parse NULL message";
constexpr const char* kParsingError = "Parsing error %1";
constexpr const char* kErrorParsingMessage = "Error parsing message";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

QString boolText(bool value) {
    return latin(value ? BrokerUtils::kTrue : BrokerUtils::kFalse);
}

// Root open tag, the field lines in order, root close tag.
QString record(const char* root, std::initializer_list<std::pair<const char*, QString>> fields,
               bool lineFeedAfterClose = false) {
    QString text = QLatin1Char('<') + latin(root) + QStringLiteral(">\n");
    // Fields are written in the caller's order, while the readers go by tag name and do not depend
    // on it.
    for (const auto& [tag, value] : fields) {
        text += BrokerUtils::xmlStringForValue(value, latin(tag));
    }
    text += QStringLiteral("</") + latin(root) + QLatin1Char('>');
    if (lineFeedAfterClose) {
        text += QLatin1Char('\n');
    }
    return text;
}

bool isAsciiSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The bounds test comes first, so scanning loops can run to the end of the text without a check of
// their own. Only ASCII digits count.
bool isDigit(const QString& text, qsizetype i) {
    return i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9';
}

// Cuts towards zero, so 1500.9 gives 1500 and -1500.9 gives -1500. Converting NaN or an
// out-of-range double to qint64 is undefined in C++, hence NaN becomes 0 and values at or past the
// bounds become the nearest limit before the cast is reached.
qint64 cutToDate(double milliseconds) {
    if (std::isnan(milliseconds)) {
        return 0;
    }
    constexpr double kMax = 9.2233720368547748e18; // the largest double below 2^63
    if (milliseconds >= kMax) {
        return std::numeric_limits<qint64>::max();
    }
    if (milliseconds <= -kMax) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(milliseconds);
}

// Bytes as UTF-8 text, or a null text when they are not UTF-8.
QString utf8OrNull(const QByteArray& bytes) {
    // Stateless makes a sequence cut short at the end of the bytes an error, instead of state kept
    // for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so hasError is meaningful only after it.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return {};
    }
    // Null is reserved for failed decoding: load refuses a null text at once but hands an empty
    // one to the parser.
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

BrokerUtils::BrokerUtils() : LoggableObject(QStringLiteral("BrokerUtils")) {}

BrokerUtils::~BrokerUtils() = default;

// The value is escaped but the tag is inserted as given, so callers must pass a valid element
// name.
QString BrokerUtils::xmlStringForValue(const QString& value, const QString& tag) {
    const QString escaped = value.isNull() ? QString() : Extensions::writeEscapedWithQuote(value, kNoQuote);
    return QLatin1Char('<') + tag + QLatin1Char('>') + escaped + QStringLiteral("</") + tag +
           QStringLiteral(">\n");
}

QString BrokerUtils::createStringOfTavTopic(const TavTopic& topic) {
    return record(kTavTopic, {{kName, topic.name()},
                              {kRegistredID, topic.registredID()},
                              {kOwner, topic.owner()},
                              {kDescription, topic.description()},
                              {kLocation, topic.location()},
                              {kRegistrationDate, topic.registrationDate()},
                              {kReadAccessForAll, boolText(topic.isReadAccessForAll())},
                              {kWriteAccessForAll, boolText(topic.isWriteAccessForAll())},
                              {kAnonymousPublication, boolText(topic.isAnonymousPublication())}});
}

QString BrokerUtils::createStringOfTavTopicFilter(const TavTopicFilter& filter) {
    // The filter's date travels under the registration date tag, from which
    // processTavTopicFilterTag sets it again.
    return record(kTavTopicFilter, {{kName, filter.name()},
                                    {kRegistredID, filter.registredID()},
                                    {kOwner, filter.owner()},
                                    {kLocation, filter.location()},
                                    {kRegistrationDate, filter.date()}});
}

QString BrokerUtils::createStringOfTavEvent(const TavTopicEvent& event) {
    // Held in a local so that the null test and the id read below use the same topic object.
    const auto topic = event.relatedTopic();
    return record(kTavEvent, {{kName, event.name()},
                              {kRegistredID, event.registrationID()},
                              {kPublisher, event.publisher()},
                              {kDescription, event.description()},
                              {kLocation, event.location()},
                              {kRelatedTopic, topic ? topic->registredID() : QString()},
                              {kPublicationDate, event.publicationDate()},
                              {kData, Base64::encode(event.data())},
                              {kDuration, event.getDurationString(event.duration())}});
}

// Unlike the other records, this one ends with a line feed after its root close tag. Its date goes
// under the publication date tag, which processTavEventFilterTag reads back.
QString BrokerUtils::createStringOfTavEventFilter(const TavEventFilter& filter) {
    return record(kTavEventFilter,
                  {{kName, filter.name()},
                   {kRegistredID, filter.registredID()},
                   {kPublisher, filter.publisher()},
                   {kDescription, filter.description()},
                   {kLocation, filter.location()},
                   {kPublicationDate, filter.date()},
                   {kRelatedTopic, filter.topicID()}},
                  true);
}

QString BrokerUtils::dateToString(qint64 date) {
    return QString::number(date);
}

// Scans for the longest leading part that forms a number, then converts that part alone: "
// 12.7abc" gives 12, "-5" gives -5 and "abc" gives 0.
qint64 BrokerUtils::stringToDate(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && isAsciiSpace(text.at(i))) {
        ++i;
    }
    const qsizetype start = i;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        ++i;
    }
    const qsizetype digitsStart = i;
    while (isDigit(text, i)) {
        ++i;
    }
    bool integral = true;
    qsizetype digits = i - digitsStart;
    if (i < text.size() && text.at(i) == u'.') {
        const qsizetype fraction = i + 1;
        qsizetype end = fraction;
        while (isDigit(text, end)) {
            ++end;
        }
        digits += end - fraction;
        // A point belongs to the number when a digit stands on at least one side, as in ".5" or
        // "12."; a lone point leaves the count at 0 and the result is 0.
        if (digits > 0) {
            integral = integral && end == fraction;
            i = end;
        }
    }
    if (digits == 0) {
        return 0;
    }
    if (i < text.size() && (text.at(i) == u'e' || text.at(i) == u'E')) {
        qsizetype exponent = i + 1;
        if (exponent < text.size() && (text.at(exponent) == u'+' || text.at(exponent) == u'-')) {
            ++exponent;
        }
        // The exponent is taken only when a digit follows, so "1e3" gives 1000, while "12e+" stops
        // before the e and stays the whole number 12.
        if (isDigit(text, exponent)) {
            while (isDigit(text, exponent)) {
                ++exponent;
            }
            integral = false;
            i = exponent;
        }
    }
    const QString number = text.mid(start, i - start);
    if (integral) {
        // Whole numbers stay exact beyond a double's 53 bits.
        bool ok = false;
        // Through a double, 9007199254740993 would come back as 9007199254740992. A count too
        // large for qint64 fails here and goes on to the double path, which clamps it.
        const qint64 exact = number.toLongLong(&ok);
        if (ok) {
            return exact;
        }
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    return ok || std::isinf(value) ? cutToDate(value) : 0;
}

// Multiplying before the cut keeps fractions of a second: 1.5 gives 1500. NaN and out-of-range
// products are handled by cutToDate.
qint64 BrokerUtils::dateFromSeconds(double seconds) {
    return cutToDate(seconds * 1000.0);
}

// The local pointer keeps the record alive when the member is reset, and the reset stops a later
// parse from touching a record already handed out. After a failed parse the partly filled record
// is dropped and null returned.
std::shared_ptr<TavTopic> BrokerUtils::loadTavTopicFromXMLString(const QString& text) {
    std::lock_guard lock(mutex_);
    tavTopic = TavTopic::create(QStringLiteral(""), QStringLiteral(""));
    std::shared_ptr<TavTopic> result = tavTopic;
    const bool ok = load(Kind::Topic, text, "-[BrokerUtils loadTavTopicFromXMLString:]");
    tavTopic.reset();
    return ok ? result : nullptr;
}

std::shared_ptr<TavTopicFilter> BrokerUtils::loadTavTopicFilterFromXMLString(const QString& text) {
    std::lock_guard lock(mutex_);
    tavTopicFilter = TavTopicFilter::create();
    std::shared_ptr<TavTopicFilter> result = tavTopicFilter;
    const bool ok = load(Kind::TopicFilter, text, "-[BrokerUtils loadTavTopicFilterFromXMLString:]");
    tavTopicFilter.reset();
    return ok ? result : nullptr;
}

// The root element's name is not compared with the record kind. A well-formed topic text read here
// would still give an event, filled from the tags both share, such as name and location.
std::shared_ptr<TavTopicEvent> BrokerUtils::loadTavEventFromXMLString(const QString& text) {
    std::lock_guard lock(mutex_);
    tavEvent = TavTopicEvent::createBlank();
    std::shared_ptr<TavTopicEvent> result = tavEvent;
    const bool ok = load(Kind::Event, text, "-[BrokerUtils loadTavEventFromXMLString:]");
    tavEvent.reset();
    return ok ? result : nullptr;
}

std::shared_ptr<TavEventFilter> BrokerUtils::loadTavEventFilterFromXMLString(const QString& text) {
    std::lock_guard lock(mutex_);
    tavEventFilter = TavEventFilter::create();
    std::shared_ptr<TavEventFilter> result = tavEventFilter;
    const bool ok = load(Kind::EventFilter, text, "-[BrokerUtils loadTavEventFilterFromXMLString:]");
    tavEventFilter.reset();
    return ok ? result : nullptr;
}

// Success means that the outer text was well-formed. The event inside is read separately, and
// setEvent receives null when that reading fails.
std::shared_ptr<NotificationEvent> BrokerUtils::loadNotificationEventFromXMLString(const QString& text) {
    std::lock_guard lock(mutex_);
    notificationEvent = std::make_shared<NotificationEvent>();
    std::shared_ptr<NotificationEvent> result = notificationEvent;
    const bool ok = load(Kind::Notification, text, "-[BrokerUtils loadNotificationEventFromXMLString:]");
    notificationEvent.reset();
    return ok ? result : nullptr;
}

// The caller must hold mutex_ and have set the record member that belongs to the kind; without
// that member the process methods drop every value.
bool BrokerUtils::load(Kind kind, const QString& text, const char* function) {
    if (text.isNull()) {
        log()->debugMessage(latin(kNullMessage), function);
        return false;
    }
    // endElement chooses the process method by this, so it must be set before the parse starts.
    tavElement = kind;
    currentString.clear();
    platform::XmlParser parser(*this);
    const bool ok = parser.parse(text.toUtf8());
    currentString.clear();
    if (ok) {
        return true;
    }
    log()->debugMessage(latin(kParsingError).arg(parser.errorDescription()), kParseErrorFunction);
    log()->debugMessage(latin(kErrorParsingMessage) + QLatin1Char(' ') + text, function);
    log()->debugMessage(latin(kErrorParsingMessage), function);
    return false;
}

// Dropping the text gathered so far keeps a parent's line feeds and indentation out of the child's
// value.
void BrokerUtils::startElement(QUtf8StringView, const platform::XmlAttributes&) {
    currentString.clear();
}

// Appends because a parser may deliver one element's text in several pieces. The bytes stay
// undecoded until endElement, so a UTF-8 character split between two pieces is whole again by
// then.
void BrokerUtils::characters(QUtf8StringView text) {
    currentString.append(text.data(), text.size());
}

// The buffer is not emptied here, so a closing root still sees its last child's text. The root
// tags the writers use match no branch in their own process method, which makes that value
// harmless; a new branch should name only elements without children.
void BrokerUtils::endElement(QUtf8StringView name) {
    const QString value = platform::XmlParser::trimmedText(currentString);
    switch (tavElement) {
    case Kind::Topic:
        processTavTopicTag(name, value);
        break;
    case Kind::TopicFilter:
        processTavTopicFilterTag(name, value);
        break;
    case Kind::Event:
        processTavEventTag(name, value);
        break;
    case Kind::EventFilter:
        processTavEventFilterTag(name, value);
        break;
    case Kind::Notification:
        processNotificationEventTag(name, value);
        break;
    }
}

void BrokerUtils::processTavTopicTag(QUtf8StringView tag, const QString& value) {
    if (!tavTopic) {
        return;
    }
    if (tag == QUtf8StringView(kName)) {
        tavTopic->setName(value);
    } else if (tag == QUtf8StringView(kLocation)) {
        tavTopic->setLocation(value);
    } else if (tag == QUtf8StringView(kDescription)) {
        tavTopic->setDescription(value);
    } else if (tag == QUtf8StringView(kRegistredID)) {
        tavTopic->setRegistredID(value);
    } else if (tag == QUtf8StringView(kOwner)) {
        tavTopic->setOwner(value);
    } else if (tag == QUtf8StringView(kRegistrationDate)) {
        tavTopic->setRegistrationDate(value);
    } else if (tag == QUtf8StringView(kReadAccessForAll)) {
        // The comparison is exact and case-sensitive, here and for the two flags below: "TRUE" or
        // "1" reads as false.
        tavTopic->setReadAccForAll(value == QLatin1String(kTrue));
    } else if (tag == QUtf8StringView(kWriteAccessForAll)) {
        tavTopic->setWriteAccForAll(value == QLatin1String(kTrue));
    } else if (tag == QUtf8StringView(kAnonymousPublication)) {
        tavTopic->setAnonyPublication(value == QLatin1String(kTrue));
    }
}

// A description element is ignored here, matching createStringOfTavTopicFilter, which writes none.
void BrokerUtils::processTavTopicFilterTag(QUtf8StringView tag, const QString& value) {
    if (!tavTopicFilter) {
        return;
    }
    if (tag == QUtf8StringView(kName)) {
        tavTopicFilter->setName(value);
    } else if (tag == QUtf8StringView(kLocation)) {
        tavTopicFilter->setLocation(value);
    } else if (tag == QUtf8StringView(kRegistredID)) {
        tavTopicFilter->setRegistredID(value);
    } else if (tag == QUtf8StringView(kOwner)) {
        tavTopicFilter->setOwner(value);
    } else if (tag == QUtf8StringView(kRegistrationDate)) {
        tavTopicFilter->setDate(value);
    }
}

void BrokerUtils::processTavEventTag(QUtf8StringView tag, const QString& value) {
    if (!tavEvent) {
        return;
    }
    if (tag == QUtf8StringView(kName)) {
        tavEvent->setName(value);
    } else if (tag == QUtf8StringView(kLocation)) {
        tavEvent->setLocation(value);
    } else if (tag == QUtf8StringView(kDescription)) {
        tavEvent->setDescription(value);
    } else if (tag == QUtf8StringView(kRegistredID)) {
        tavEvent->setRegistrationID(value);
    } else if (tag == QUtf8StringView(kPublisher)) {
        tavEvent->setPublisher(value);
    } else if (tag == QUtf8StringView(kPublicationDate)) {
        tavEvent->setPublicationDate(value);
    } else if (tag == QUtf8StringView(kRelatedTopic)) {
        // The text carries just the topic's id, so the id alone is restored and no topic record is
        // looked up.
        tavEvent->setRelatedTopicID(value);
    } else if (tag == QUtf8StringView(kData)) {
        // When the Base64 cannot be decoded the data becomes an empty array and the rest of the
        // event is kept.
        tavEvent->setData(Base64::decode(value).value_or(QByteArray()));
    } else if (tag == QUtf8StringView(kDuration)) {
        // The writer gets this text from getDurationString, so the two conversions on the event
        // must stay in step.
        tavEvent->setDuration(tavEvent->getDurationEnum(value));
    }
}

// The related topic element fills the filter's topic id, the same value
// createStringOfTavEventFilter writes there.
void BrokerUtils::processTavEventFilterTag(QUtf8StringView tag, const QString& value) {
    if (!tavEventFilter) {
        return;
    }
    if (tag == QUtf8StringView(kName)) {
        tavEventFilter->setName(value);
    } else if (tag == QUtf8StringView(kLocation)) {
        tavEventFilter->setLocation(value);
    } else if (tag == QUtf8StringView(kDescription)) {
        tavEventFilter->setDescription(value);
    } else if (tag == QUtf8StringView(kRegistredID)) {
        tavEventFilter->setRegistredID(value);
    } else if (tag == QUtf8StringView(kPublisher)) {
        tavEventFilter->setPublisher(value);
    } else if (tag == QUtf8StringView(kPublicationDate)) {
        tavEventFilter->setDate(value);
    } else if (tag == QUtf8StringView(kRelatedTopic)) {
        tavEventFilter->setTopicID(value);
    }
}

void BrokerUtils::processNotificationEventTag(QUtf8StringView tag, const QString& value) {
    if (!notificationEvent) {
        return;
    }
    if (tag == QUtf8StringView(kRelatedTopic)) {
        notificationEvent->setTopicID(value);
    } else if (tag == QUtf8StringView(kTavEvent)) {
        // Bytes that are not UTF-8 give the inner reader an absent text, hence no event.
        const std::optional<QByteArray> bytes = Base64::decode(value);
        // A second object is needed although the mutex is recursive: a nested load on this one
        // would change tavElement and currentString in mid-parse, and the notification's later
        // elements would go to processTavEventTag and be lost.
        BrokerUtils inner;
        notificationEvent->setEvent(inner.loadTavEventFromXMLString(bytes ? utf8OrNull(*bytes) : QString()));
    }
}

} // namespace tavmesh
