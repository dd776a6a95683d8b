/*
 * Checks the conversion of a map from keys to string lists into XML text and back, and the rules
 * for changing an entry. Reading yields a null pointer for text that does not parse, but an
 * object, possibly empty, for well-formed text with nothing usable in it; the tests keep these two
 * results apart. Written text is compared character by character, so a change in line breaks or
 * escapes fails here.
 */
#include "exchange/MetadataList.h"

#include "platform/log/LogSink.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

using Dictionary = MetadataList::Dictionary;

// The result may be null, so a caller has to test it before use.
std::shared_ptr<MetadataList> read(const char* xml) {
    return MetadataList::createWithXML(QString::fromUtf8(xml));
}

} // namespace

TEST(MetadataList, WritesOneElementPerLineWithEscapes) {
    // "b&<" is given first but "a" is written first: the output follows key order, not the order
    // of insertion.
    MetadataList list(Dictionary{{QStringLiteral("b&<"), {QStringLiteral("x\ry"), QStringLiteral("\"\t'")}},
                                 {QStringLiteral("a"), {QStringLiteral("1")}}});
    // The carriage return is written as a character reference because an XML parser turns a bare
    // one into a line feed. Quotes and tabs need no escape in element text.
    EXPECT_EQ(list.xml(),
              QStringLiteral("<MetadataList>\n"
                             "<metadata>\n<key>a</key>\n<values>\n<value>1</value>\n</values>\n</metadata>\n"
                             "<metadata>\n<key>b&amp;&lt;</key>\n<values>\n"
                             "<value>x&#13;y</value>\n<value>\"\t'</value>\n"
                             "</values>\n</metadata>\n"
                             "</MetadataList>\n"));
    EXPECT_EQ(MetadataList().xml(), QStringLiteral("<MetadataList>\n</MetadataList>\n"));
}

TEST(MetadataList, ReadsBackWhatItWrites) {
    // The carriage return sits inside its text, since blanks at the ends are trimmed on reading
    // and would not come back. The empty second value must survive as an entry of its own.
    const Dictionary original{{QStringLiteral("k&<>"), {QStringLiteral("a&b<c"), QStringLiteral("x\ry")}},
                              {QStringLiteral("tags"), {QStringLiteral("one"), QStringLiteral("")}}};
    const auto back = MetadataList::createWithXML(MetadataList(original).xml());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->metadata(), original);
}

TEST(MetadataList, ReadingCases) {
    struct Case {
        const char* xml;
        Dictionary expected;
    };
    const Case cases[] = {
        // Blanks and line breaks at the ends of texts go.
        {"<MetadataList><metadata><key>\n k \t</key><values><value>  "
         "v\n</value></values></metadata></MetadataList>",
         {{QStringLiteral("k"), {QStringLiteral("v")}}}},
        // An empty value, with or without a line break before it.
        {"<MetadataList><metadata><key>k</key><values><value></value>\n<value/></values></metadata></"
         "MetadataList>",
         {{QStringLiteral("k"), {QStringLiteral(""), QStringLiteral("")}}}},
        // A metadata element without a key replaces the entry of the key read last.
        {"<MetadataList><metadata><key>k</key><values><value>1</value></values></metadata>"
         "<metadata><values><value>2</value></values></metadata></MetadataList>",
         {{QStringLiteral("k"), {QStringLiteral("2")}}}},
        // Another root: an empty list, not none.
        {"<Other><metadata><key>k</key><values><value>1</value></values></metadata></Other>", {}},
        // Values outside a values element are passed over.
        {"<MetadataList><metadata><key>k</key><value>stray</value><values><value>1</value></values>"
         "</metadata></MetadataList>",
         {{QStringLiteral("k"), {QStringLiteral("1")}}}},
    };
    for (const Case& c : cases) {
        const auto list = read(c.xml);
        // Separates an empty list from none: the case with another root expects an object whose
        // metadata is empty, so a null pointer fails here.
        ASSERT_TRUE(list) << c.xml;
        EXPECT_EQ(list->metadata(), c.expected) << c.xml;
    }
}

TEST(MetadataList, TextThatIsNotXmlGivesNone) {
    // Set before the read so that the error line can reach the capture.
    TavLogger::getLogFor(QStringLiteral("MetadataList"))->setCurrentLevel(TavLogger::kLevelTrace);
    platform::LogCapture capture;
    EXPECT_FALSE(read("<MetadataList><metadata>"));
    EXPECT_TRUE(capture.contains(QStringLiteral("Error parsing metadata list")));
    // A null string has no root element, so it counts as a failed parse and not as an empty list.
    EXPECT_FALSE(MetadataList::createWithXML(QString()));
}

TEST(MetadataList, SetValueChecksTheList) {
    TavLogger::getLogFor(QStringLiteral("MetadataList"))->setCurrentLevel(TavLogger::kLevelTrace);
    platform::LogCapture capture;
    MetadataList list;
    EXPECT_TRUE(list.setValue({QStringLiteral("1")}, QStringLiteral("k")));
    // A second call for the same key replaces the values and does not append: "k" ends as 2, 3
    // without the 1.
    EXPECT_TRUE(list.setValue({QStringLiteral("2"), QStringLiteral("3")}, QStringLiteral("k")));
    // An empty list is refused without a log line, which is why the capture is checked before the
    // next call.
    EXPECT_FALSE(list.setValue({}, QStringLiteral("k")));
    EXPECT_TRUE(capture.lines().isEmpty());
    // One element that is not a string refuses the whole list: the valid "4" is not stored either,
    // and "k" keeps 2, 3.
    EXPECT_FALSE(list.setValue({QStringLiteral("4"), 5}, QStringLiteral("k")));
    EXPECT_TRUE(capture.contains(QStringLiteral("Invalid format for metadata")));
    EXPECT_EQ(list.metadata(),
              (Dictionary{{QStringLiteral("k"), {QStringLiteral("2"), QStringLiteral("3")}}}));

    // A copy is a list of its own.
    const auto copy = list.copy();
    // Changes the original after copying; the copy must still hold 2, 3.
    list.setValue({QStringLiteral("6")}, QStringLiteral("k"));
    EXPECT_EQ(copy->metadata().value(QStringLiteral("k")),
              (QStringList{QStringLiteral("2"), QStringLiteral("3")}));
}
