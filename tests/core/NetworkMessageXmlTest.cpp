/*
 * Exercises a message that holds five header texts and an ordered list of values, with or without
 * keys, and its XML form. The first tests fill messages through the setters and the add calls,
 * then look values up by index or key. The later ones pass messages through encode() and back
 * through create() or decode(), and compare the bytes written and the texts read. Reading has two
 * routes, a direct one for the writer's own layout and an XML parser for the rest, and several
 * tests require that both give the same result. Failed reads must leave the target message as it
 * was and keep its values out of the log.
 */
#include "core/Base64.h"
#include "core/NetworkMessageXml.h"

#include "core/NetworkMessageXMLParser.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

using tavmesh::NetworkMessage;
using tavmesh::NetworkMessageXml;
using tavmesh::NetworkMessageXMLParser;
using tavmesh::TavLogger;
using tavmesh::platform::LogCapture;

namespace {

QByteArray xmlOf(const NetworkMessage& m) {
    return m.encode();
}

// Takes UTF-8 bytes up to the first zero byte, so test texts can spell non-ASCII characters as
// byte escapes whatever the encoding of the source file.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

// The base class has no wire form, so each call has to fail in its own way: -1 for the adds, an
// empty optional for the reads, empty bytes from encode(), false from decode() and a null pointer
// from create().
TEST(NetworkMessageTest, RecordWithoutEncodingDoesNothing) {
    NetworkMessage m(s("1"), s("Op"), s("MsgTypeRequest"), QString());
    EXPECT_EQ(m.addPayload(s("v"), s("k")), -1);
    EXPECT_EQ(m.addPayloadRaw(QByteArray("v")), -1);
    EXPECT_EQ(m.getParameterCount(), 0);
    EXPECT_FALSE(m.getPayloadWithIndex(0));
    EXPECT_TRUE(m.encode().isEmpty());
    EXPECT_FALSE(m.decode(QByteArray("<NetworkMessage/>")));
    EXPECT_FALSE(m.getString());
    EXPECT_EQ(NetworkMessage::create(QByteArray("x")), nullptr);
}

TEST(NetworkMessageTest, ConstructorsFillAbsentTextsAndClearEmpties) {
    NetworkMessageXml m(s("REQID_0"), s("StartSessionLogin"), s("MsgTypeRequest"), QString());
    EXPECT_EQ(m.msgID(), s("REQID_0"));
    EXPECT_EQ(m.msgOperation(), s("StartSessionLogin"));
    EXPECT_EQ(m.msgType(), s("MsgTypeRequest"));
    // QString treats null and empty as equal in comparisons, so comparing with an empty text would
    // prove nothing here. The null check and the empty check are both needed to show that an
    // absent text was replaced.
    EXPECT_FALSE(m.senderId().isNull());
    EXPECT_TRUE(m.senderId().isEmpty());
    EXPECT_FALSE(m.destinationId().isNull());
    // An absent sender is written as an element with no text rather than left out, so the layout
    // keeps the same header lines.
    EXPECT_TRUE(m.getString()->contains(s("\n<senderId></senderId>\n")));

    m.addPayload(s("a"), s("k"));
    m.setDestinationId(s("dest"));
    m.clear();
    EXPECT_EQ(m.getParameterCount(), 0);
    for (const QString& field : {m.msgID(), m.msgType(), m.msgOperation(), m.senderId(), m.destinationId()}) {
        EXPECT_FALSE(field.isNull());
        EXPECT_TRUE(field.isEmpty());
    }
    // The setter turns null into empty just as the constructor does, so no later reader of the
    // field has to handle null.
    m.setMsgID(QString());
    EXPECT_FALSE(m.msgID().isNull());
}

// The adds return the position used. Two adds under "k" both give 0 because the second overwrites
// the first, the two keyless ones append at 1 and 2 although their texts are equal, and the last
// lands at 3, so four values remain from five adds.
TEST(NetworkMessageTest, KeyedValuesReplaceKeylessAppendAndLookupsStayInBounds) {
    NetworkMessageXml m;
    EXPECT_EQ(m.addPayload(s("first"), s("k")), 0);
    EXPECT_EQ(m.addPayload(s("second"), s("k")), 0);
    EXPECT_EQ(m.addPayload(s("x")), 1);
    EXPECT_EQ(m.addPayload(s("x")), 2);
    // A null value is stored as an empty text and still takes a position of its own.
    EXPECT_EQ(m.addPayload(QString(), s("empty")), 3);
    EXPECT_EQ(m.getParameterCount(), 4);
    EXPECT_EQ(m.getPayloadWithKey(s("k")), s("second"));
    EXPECT_EQ(m.getPayloadWithIndex(3), s(""));
    EXPECT_EQ(m.getIndex(s("missing")), NetworkMessage::kNotFound);
    // Positions 1 and 2 hold values without a key at this point, yet a null key must not find
    // them: having no key is not something that can be looked up.
    EXPECT_EQ(m.getIndex(QString()), NetworkMessage::kNotFound);
    // The empty key is a key: it does not match values without key.
    EXPECT_EQ(m.getIndex(s("")), NetworkMessage::kNotFound);
    EXPECT_FALSE(m.getPayloadWithKey(s("missing")));
    EXPECT_FALSE(m.getPayloadRawWithKey(s("missing")));
    EXPECT_FALSE(m.getPayloadWithIndex(-1));
    // The count is the first index past the end, here 4 with 3 as the last valid one, so this
    // catches a bound that is off by one.
    EXPECT_FALSE(m.getPayloadWithIndex(m.getParameterCount()));
    EXPECT_FALSE(m.getPayloadRawWithIndex(m.getParameterCount()));
    EXPECT_EQ(m.messageKeyIndex(),
              (QList<NetworkMessage::Key>{s("k"), std::nullopt, std::nullopt, s("empty")}));
}

// A key's position has to stay in step with the list through each operation that rebuilds or
// empties it. A position left over from before would return or overwrite the wrong value.
TEST(NetworkMessageTest, KeyLookupsFollowClearDecodeAndRepeatedKeys) {
    NetworkMessageXml m;
    m.addPayload(s("a"), s("k"));
    m.clear();
    EXPECT_EQ(m.getIndex(s("k")), NetworkMessage::kNotFound);
    // The keyless value takes position 0, where "k" stood before the clear. The key must now be
    // placed at 1, so a remembered 0 would show up.
    m.addPayload(s("x"));
    EXPECT_EQ(m.addPayload(s("b"), s("k")), 1);
    EXPECT_EQ(m.getIndex(s("k")), 1);

    NetworkMessageXml other;
    other.addPayload(s("v"), s("z"));
    // Decoding replaces the values instead of adding to them: "k" is gone and "z" from the other
    // message starts at 0.
    ASSERT_TRUE(m.decode(xmlOf(other)));
    EXPECT_EQ(m.getIndex(s("k")), NetworkMessage::kNotFound);
    EXPECT_EQ(m.getIndex(s("z")), 0);

    // A list taken over as it is may repeat a key: the first position is the one found and replaced.
    ASSERT_TRUE(m.setParameters({s("1"), s("2"), s("3")}, {s("k"), std::nullopt, s("k")}));
    EXPECT_EQ(m.getPayloadWithKey(s("k")), s("1"));
    EXPECT_EQ(m.addPayload(s("4"), s("k")), 0);
    EXPECT_EQ(m.getPayloadWithIndex(2), s("3"));
    // One value with no keys is refused because the two lists must have equal lengths. The refusal
    // comes before anything is changed, so the three earlier values are still there.
    EXPECT_FALSE(m.setParameters({s("1")}, {}));
    EXPECT_EQ(m.getParameterCount(), 3);
}

TEST(NetworkMessageTest, RawValuesTravelAsBase64) {
    NetworkMessageXml m;
    // The length is given because the first byte is zero, and a constructor that looks for the end
    // of the text would stop there. The bytes 00 01 fe become "AAH+" and the single ff becomes
    // "/w==", which covers both special Base64 characters and the padding.
    const QByteArray bytes("\x00\x01\xfe\xff", 4);
    // No bytes at all is refused with -1, while an empty byte array on the next lines but one is
    // accepted as a value and takes position 1.
    EXPECT_EQ(m.addPayloadRaw(std::nullopt, s("k")), -1);
    EXPECT_EQ(m.addPayloadRaw(bytes, s("k")), 0);
    EXPECT_EQ(m.addPayloadRaw(QByteArray()), 1);
    EXPECT_EQ(m.getPayloadWithIndex(0), s("AAH+/w=="));
    EXPECT_EQ(m.getPayloadRawWithKey(s("k")), bytes);
    EXPECT_EQ(m.getPayloadRawWithIndex(1), QByteArray());
    // Text that is not Base64 gives empty bytes, not nothing.
    m.addPayload(s("caf\u00e9"), s("text"));
    // The optional is checked apart from its content: an empty optional means that the key was not
    // found, while empty bytes mean that it was found but its text could not be decoded.
    const auto raw = m.getPayloadRawWithKey(s("text"));
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->isEmpty());
}

// Texts given or read as UTF-8 bytes are kept so, and look like any other text from outside.
TEST(NetworkMessageTest, TextsKeptAsBytesReadAsTexts) {
    const QByteArray utf8("caf\xc3\xa9 <&>");
    NetworkMessageXml asBytes(s("1"), s("Op"), s("MsgTypeRequest"), s("me"));
    NetworkMessageXml asText(s("1"), s("Op"), s("MsgTypeRequest"), s("me"));
    EXPECT_EQ(asBytes.addPayloadUtf8(utf8, s("k")), 0);
    EXPECT_EQ(asBytes.addPayloadUtf8(QByteArray("\xff\xfe", 2)), 1); // not UTF-8: converted as Qt does
    EXPECT_EQ(asBytes.addPayloadUtf8(QByteArray()), 2);
    // The second message gets the same three values already converted to QString, so each
    // comparison below shows that the way a value was given cannot be told from the results.
    asText.addPayload(QString::fromUtf8(utf8), s("k"));
    asText.addPayload(QString::fromUtf8(QByteArray("\xff\xfe", 2)));
    asText.addPayload(s(""));
    EXPECT_EQ(asBytes.encode(), asText.encode());
    EXPECT_EQ(asBytes.messageParameters(), asText.messageParameters());
    EXPECT_EQ(asBytes.description(), asText.description());
    EXPECT_EQ(asBytes.getPayloadWithKey(s("k")), QString::fromUtf8(utf8));
    EXPECT_EQ(asBytes.getPayloadUtf8WithKey(s("k")), utf8);
    EXPECT_EQ(asText.getPayloadUtf8WithKey(s("k")), utf8);
    EXPECT_FALSE(asBytes.getPayloadUtf8WithKey(s("none")));
    // Not Base64 (and not ASCII): empty bytes, as for a text.
    EXPECT_EQ(asBytes.getPayloadRawWithKey(s("k")), QByteArray(""));

    // A large value read back is kept as bytes; the message reads, decodes and encodes as before.
    NetworkMessageXml big(s("2"), s("Op"), s("MsgTypeRequest"), s("me"));
    // 5000 bytes become 6668 Base64 characters, 1667 groups of four, which makes the value large
    // enough for the case described above.
    const QByteArray block(5000, '\x9c');
    big.addPayloadRaw(block, s("raw"));
    // The outer blanks are written but trimmed on reading, while the two spaces after "spaced" lie
    // inside the text and stay.
    big.addPayload(s("  spaced  ") + QString(2000, u'x') + s(" \t"), s("text"));
    const QByteArray encoded = big.encode();
    const auto read = NetworkMessageXml::create(encoded);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getPayloadRawWithKey(s("raw")), block);
    EXPECT_EQ(read->getPayloadWithKey(s("text")), QString(s("spaced  ") + QString(2000, u'x')));
    // The list handed out has to hold QString values even where the message keeps bytes inside,
    // because callers see the type through the QVariant.
    EXPECT_EQ(read->messageParameters().at(0).typeId(), QMetaType::QString);
    NetworkMessageXml decoded;
    ASSERT_TRUE(decoded.decode(encoded));
    // The comparison is with the other message read, not with the encoded bytes: those still hold
    // the outer blanks of the second value, which reading has removed.
    EXPECT_EQ(decoded.encode(), read->encode());
    EXPECT_EQ(read->getPayloadWithKey(s("raw")), tavmesh::Base64::encode(block));
}

// The five header texts and the list of values each take one line, with a line feed after the last
// too. Keys are left out, so "b" looks no different from the keyless "a".
TEST(NetworkMessageTest, DescriptionHasSixLines) {
    NetworkMessageXml m(s("1"), s("Op"), s("MsgTypeRequest"), s("me"), s("you"));
    m.addPayload(s("a"));
    m.addPayload(s("b"), s("k"));
    EXPECT_EQ(
        m.description(),
        s("MsgId=1\nMsgType=MsgTypeRequest\nMsgOperation=Op\nSenderId=me\nDestId=you\nMsgParam=(a, b)\n"));
}

// Compares whole documents byte for byte: the order of the header elements, one element per line,
// no key attribute on a keyless value, and a line feed after the closing tag.
TEST(NetworkMessageXmlTest, WritesTheExactLayout) {
    NetworkMessageXml m(s("REQID_3"), s("SendData"), s("MsgTypeRequest"), s("sip:a@b"), s("sip:c@d"));
    m.addPayload(s("abc123"), s("sessionID"));
    m.addPayload(s("plain"));
    EXPECT_EQ(xmlOf(m), QByteArray("<NetworkMessage>\n"
                                   "<id>REQID_3</id>\n"
                                   "<type>MsgTypeRequest</type>\n"
                                   "<operation>SendData</operation>\n"
                                   "<senderId>sip:a@b</senderId>\n"
                                   "<destinationId>sip:c@d</destinationId>\n"
                                   "<msgElement key=\"sessionID\">abc123</msgElement>\n"
                                   "<msgElement>plain</msgElement>\n"
                                   "</NetworkMessage>\n"));
}

// In element text the characters <, > and & become references, while quotes, tabs and line feeds
// stay as they are. A carriage return needs a reference too, since XML readers turn a literal one
// into a line feed and "a\rb" would come back changed.
TEST(NetworkMessageXmlTest, EscapesWhatWouldChangeTheStructure) {
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"a<b&c", "a&lt;b&amp;c"},      {"it's", "it's"},    {"say \"hi\"", "say \"hi\""},
        {"1 > 0", "1 &gt; 0"},          {"a\rb", "a&#13;b"}, {"a\tb\nc", "a\tb\nc"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // An encoded message carried as a text: specials past the first 16 bytes and after UTF-8.
        {"<NetworkMessage>\n<id>1</id>\ncaf\xc3\xa9 & a text longer than sixteen bytes\r'\"",
         "&lt;NetworkMessage&gt;\n&lt;id&gt;1&lt;/id&gt;\ncaf\xc3\xa9 &amp; a text longer than sixteen bytes&#13;'\""},
    };
    for (const Case& c : cases) {
        NetworkMessageXml m;
        m.addPayload(s(c.value), s("k"));
        const QByteArray xml = xmlOf(m);
        EXPECT_TRUE(xml.contains(QByteArray("<msgElement key=\"k\">") + c.written + "</msgElement>\n"))
            << c.value;
        // Finding the expected bytes is half of the check. Reading them back shows that each
        // reference is resolved once and that the text returns in full.
        auto back = NetworkMessageXml::create(xml);
        ASSERT_TRUE(back) << c.value;
        EXPECT_EQ(back->getPayloadWithKey(s("k")), s(c.value));
    }
}

TEST(NetworkMessageXmlTest, HeaderTextsAndKeysFromPeersCannotInjectElements) {
    // Written as it is, this text would close the id element early and add a second operation.
    // Escaped, it comes back whole as the id and the operation is still "Op".
    const QString id = s("R1</id><operation>Evil</operation><id>");
    const QString key = s("k\"><msgElement key=\"x");
    NetworkMessageXml m(id, s("Op"), s("MsgTypeResponse"), s("a&b"));
    m.addPayload(s("v"), key);
    m.addPayload(s("w"), s("tab\there\nline"));
    const QByteArray xml = xmlOf(m);
    // Quotes have to be escaped in a key, though they stay plain in a value, because here they
    // would end the attribute.
    EXPECT_TRUE(xml.contains("<msgElement key=\"k&quot;&gt;&lt;msgElement key=&quot;x\">v</msgElement>"));
    auto back = NetworkMessageXml::create(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->msgID(), id);
    EXPECT_EQ(back->msgOperation(), s("Op"));
    EXPECT_EQ(back->senderId(), s("a&b"));
    EXPECT_EQ(back->getParameterCount(), 2);
    EXPECT_EQ(back->getPayloadWithKey(key), s("v"));
    // Tab and line feed inside an attribute survive attribute-value normalisation.
    EXPECT_EQ(back->getPayloadWithKey(s("tab\there\nline")), s("w"));
}

// Foreign layouts are accepted: a declaration, no line feeds between elements, unknown elements, a
// self-closing one and one left out altogether.
TEST(NetworkMessageXmlTest, ReadingIsLenientAboutLayoutAndTrimsTexts) {
    const QByteArray xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<NetworkMessage>  <id>\n  7 \n</id><type>MsgTypeResponse</type>"
                         "<unknown>ignored</unknown><operation>\xc2\xa0 Op&#x2003;</operation><senderId/>"
                         "<msgElement key=\"a\">  one\n</msgElement>"
                         "<msgElement>\t</msgElement>"
                         "<msgElement key=\"\">empty key</msgElement>"
                         "<msgElement key=\"a\">two</msgElement>"
                         "<msgElement>x&#13;y</msgElement>"
                         "</NetworkMessage>");
    auto m = NetworkMessageXml::create(xml);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msgID(), s("7"));
    EXPECT_EQ(m->msgType(), s("MsgTypeResponse"));
    EXPECT_EQ(m->msgOperation(), s("Op")) << "Unicode blanks are trimmed too";
    EXPECT_EQ(m->senderId(), s(""));
    EXPECT_FALSE(m->destinationId().isNull());
    // Five value elements give four values. The second "a" replaces the text at position 0 instead
    // of appending, so the value after it lands at 3.
    ASSERT_EQ(m->getParameterCount(), 4);
    EXPECT_EQ(m->getPayloadWithKey(s("a")), s("two"));
    // The blank-only element is trimmed to an empty text but keeps its position, so the values
    // after it do not move up.
    EXPECT_EQ(m->getPayloadWithIndex(1), s(""));
    EXPECT_EQ(m->getPayloadWithKey(s("")), s("empty key"));
    // The carriage return survives because it was written as a reference and stands inside the
    // text, where trimming does not reach.
    EXPECT_EQ(m->getPayloadWithIndex(3), s("x\ry"));
    EXPECT_EQ(m->messageKeyIndex(), (QList<NetworkMessage::Key>{s("a"), std::nullopt, s(""), std::nullopt}));
}

// Documents in the writer's own layout are read without the XML parser when their texts are plain;
// the same document behind an XML declaration always goes through the parser, and must read alike.
TEST(NetworkMessageXmlTest, OwnLayoutReadsAsTheXmlParserReadsIt) {
    // Flattens a message into a list that can be compared in one step: five header texts, then a
    // key label and a text for each value. The "key:" prefix keeps an empty key apart from no key,
    // and a failed read gives an empty optional.
    const auto fields = [](const QByteArray& xml) -> std::optional<QStringList> {
        const auto m = NetworkMessageXml::create(xml);
        if (!m) {
            return std::nullopt;
        }
        QStringList out{m->msgID(), m->msgType(), m->msgOperation(), m->senderId(), m->destinationId()};
        const QList<NetworkMessage::Key> keys = m->messageKeyIndex();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            out << (keys.at(i) ? s("key:") + *keys.at(i) : s("nokey"))
                << m->getPayloadWithIndex(i).value_or(s("?"));
        }
        return out;
    };
    NetworkMessageXml big(s("12-3"), s("ExchangeData"), s("MsgTypeRequest"), s("tavurl://a:u@x.org/r_1.0"));
    // Three bytes of fb encode as "+/v7" and the one byte left over from 70000 brings "==", so
    // this long text holds each non-alphanumeric character of Base64.
    big.addPayloadRaw(QByteArray(70000, '\xfb'), s("contentMsg"));
    big.addPayload(s("a b='c' /=+"));
    // An encoded message carried as a text, as a relay sends one.
    NetworkMessageXml relayed(s("1"), s("SendData"), s("MsgTypeRequest"), s(""));
    relayed.addPayload(QString::fromUtf8(xmlOf(big)), s("contentMsgStr"));
    // The blanks around 7 make even the shortest case show that both routes trim. Cases that alter
    // this text do so on a copy, since replace() works in place.
    const QByteArray head("<NetworkMessage>\n<id> 7 </id>\n<type>T</type>\n<operation>Op</operation>\n"
                          "<senderId></senderId>\n<destinationId>d</destinationId>\n");
    // Entries 0, 1 and 15 are picked by position after the loop, so a new case placed before them
    // means changing those indexes.
    const QByteArray cases[] = {
        xmlOf(big),
        head + "</NetworkMessage>\n",
        head + "<msgElement key=\"\"> x </msgElement>\n<msgElement></msgElement>\n</NetworkMessage>\n",
        head +
            "<msgElement key=\"a\">1</msgElement>\n<msgElement key=\"a\">2</msgElement>\n</NetworkMessage>\n",
        // The writer's references, tabs and line feeds: read without the parser too.
        head + "<msgElement>a&amp;b</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement>&#10;\t&lt;x k=\"v\"&gt;&quot;&apos;\n &#13;</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement> &#9;x&#13; </msgElement>\n<msgElement>&amp;</msgElement>\n</NetworkMessage>\n",
        xmlOf(relayed),
        // Texts that are not plain: the XML parser reads these.
        head + "<msgElement>&#65;&amp</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement>a&amp;b&</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement>a&amp;b]]></msgElement>\n</NetworkMessage>\n",
        head + "<msgElement>a&amp;b\r\nc</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement>caf\xc3\xa9\t\"q\" 1 &gt; 0</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement key=\"k&quot;\">v</msgElement>\n</NetworkMessage>\n",
        QByteArray(head).replace('\n', "\r\n") + "</NetworkMessage>\r\n",
        // Broken or followed by more: nothing either way.
        head + "<msgElement>1</msgElement>\n",
        head + "<msgElement>1</msgElement>\n</NetworkMessage>\n<more/>",
        head + "<msgElement key=\"a>1</msgElement>\n</NetworkMessage>\n",
        head + "<msgElement>1</msgElemen>\n</NetworkMessage>\n",
        QByteArray(head).replace("<type>T</type>\n", "") + "</NetworkMessage>\n",
        // Without the last line feed, as a message carried as a text is read back; or with one more.
        head + "<msgElement>1</msgElement>\n</NetworkMessage>",
        xmlOf(big).trimmed(),
        head + "</NetworkMessage>\n\n",
    };
    for (const QByteArray& xml : cases) {
        // Two refusals also compare equal, so this asks for agreement and not for success. The
        // fixed results after the loop are what show that the documents are really read. The
        // output is cut to 300 bytes because some cases are very long.
        EXPECT_EQ(fields(xml), fields("<?xml version=\"1.0\"?>" + xml)) << xml.left(300).constData();
    }
    EXPECT_EQ(fields(cases[1]), (QStringList{s("7"), s("T"), s("Op"), s(""), s("d")}));
    // Items 0 to 4 are the header texts and 5 is the key label, so 6 is the first value. Its 70000
    // bytes make 23334 groups of four characters, hence 93336.
    EXPECT_EQ(fields(cases[0])->at(6).size(), 93336);
    // Entry 15 stops after a complete value element, without the closing tag of the message.
    EXPECT_FALSE(fields(cases[15]));
    // Read without loss, but for the line feed that ends it, trimmed as every text is.
    EXPECT_EQ(NetworkMessageXml::create(xmlOf(relayed))->getPayloadWithKey(s("contentMsgStr")),
              QString::fromUtf8(xmlOf(big)).trimmed());
}

// Every byte at every place of a long text, in and around the wide steps of the scans: the writer
// escapes exactly what it must (whether the text is given as UTF-16 or as UTF-8), and the own-layout
// reader reads alike the XML parser.
TEST(NetworkMessageXmlTest, ScansFindEverySpecialAtEveryPlace) {
    // A plain byte-by-byte version of the writer's escaping for element text, kept simple so that
    // it can serve as the expected result for the faster scans.
    const auto escaped = [](const QByteArray& text) {
        QByteArray out;
        for (const char c : text) {
            out += c == '<' ? QByteArray("&lt;") : c == '>' ? QByteArray("&gt;") : c == '&' ? QByteArray("&amp;")
                 : c == '\r' ? QByteArray("&#13;") : QByteArray(1, c);
        }
        return out;
    };
    const QByteArray plain(150, 'x');
    for (int b = 1; b < 0x80; ++b) {
        // The places lie on both sides of 16, 64 and 128 and at the two ends of the 150
        // characters. With 127 byte values that makes 1397 texts, each with one changed character.
        for (const qsizetype at : {0, 15, 16, 47, 63, 64, 65, 100, 127, 128, 149}) {
            QByteArray text = plain;
            text[at] = char(b);
            NetworkMessageXml asBytes(s("1"), s("Op"), s("T"), s(""));
            asBytes.addPayloadUtf8(text);
            NetworkMessageXml asText(s("1"), s("Op"), s("T"), s(""));
            // Latin-1 and UTF-8 agree below 0x80, so both messages hold the same text and must be
            // written as the same bytes.
            asText.addPayload(QString::fromLatin1(text));
            const QByteArray xml = asBytes.encode();
            ASSERT_EQ(xml, asText.encode()) << b << " at " << at;
            ASSERT_TRUE(xml.contains("<msgElement>" + escaped(text) + "</msgElement>")) << b << " at " << at;
            const auto own = NetworkMessageXml::create(xml);
            const auto parsed = NetworkMessageXml::create("<?xml version=\"1.0\"?>" + xml);
            // XML 1.0 does not allow most control characters, even in text that is otherwise
            // plain. For those it is enough that both routes come to the same decision.
            ASSERT_EQ(bool(own), bool(parsed)) << b << " at " << at;
            if (own) {
                // The two readings are compared with each other and not with the text given,
                // because a blank at place 0 or 149 is trimmed and leaves 149 characters.
                ASSERT_EQ(own->getPayloadWithIndex(0), parsed->getPayloadWithIndex(0)) << b << " at " << at;
            }
        }
    }
    // Outside ASCII: left to the XML parser, which reads it alike.
    for (const qsizetype at : {0, 16, 64, 130}) {
        QByteArray text = plain;
        // The two bytes of one character are inserted, not written over existing ones, so the text
        // grows to 152 bytes.
        text.insert(at, "\xc3\xa9");
        NetworkMessageXml m(s("1"), s("Op"), s("T"), s(""));
        m.addPayloadUtf8(text);
        const auto read = NetworkMessageXml::create(m.encode());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->getPayloadWithIndex(0), QString::fromUtf8(text));
    }
}

// Reading also has to set up the key positions: the add under "k" finds the decoded value at 0 and
// replaces it, and the keyless one goes after it at 1.
TEST(NetworkMessageXmlTest, DecodedMessageAcceptsMoreValues) {
    NetworkMessageXml reply(s("9"), s("Op"), s("MsgTypeResponse"), QString());
    reply.addPayload(s("v"), s("k"));
    NetworkMessageXml m;
    ASSERT_TRUE(m.decode(xmlOf(reply)));
    EXPECT_EQ(m.addPayload(s("w"), s("k")), 0);
    EXPECT_EQ(m.addPayload(s("z")), 1);
    EXPECT_EQ(m.getPayloadWithKey(s("k")), s("w"));
}

TEST(NetworkMessageXmlTest, NoMessageElementGivesNothingWithoutLog) {
    // The level is lowered to debug before anything is captured, so that an empty capture shows
    // that nothing was logged rather than that the lines were filtered out.
    TavLogger::getLogFor(QStringLiteral("NetworkMessageXMLParser"))->setCurrentLevel(TavLogger::kLevelDebug);
    LogCapture capture;
    NetworkMessageXml m(s("keep"), s("Op"), s("T"), QString());
    EXPECT_FALSE(m.decode(QByteArray("<Other><id>1</id></Other>")));
    EXPECT_EQ(m.msgID(), s("keep"));
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST(NetworkMessageXmlTest, BrokenTextLogsThreeDebugLinesWithoutTheBody) {
    TavLogger::getLogFor(QStringLiteral("NetworkMessageXMLParser"))->setCurrentLevel(TavLogger::kLevelDebug);
    LogCapture capture;
    // The closing tag of the message is left out, so the error comes after the value has already
    // been read. That makes it possible to check that neither the message nor the log picks it up.
    const QByteArray body("<NetworkMessage><msgElement key=\"password\">hunter2</msgElement>");
    NetworkMessageXml m(s("keep"), s("Op"), s("T"), QString());
    m.addPayload(s("v"));
    EXPECT_FALSE(m.decode(body));
    EXPECT_EQ(m.msgID(), s("keep"));
    // A failed decode changes nothing: the id given to the constructor and the one value added
    // before are both still there.
    EXPECT_EQ(m.getParameterCount(), 1);
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(
        lines[0].startsWith(s("DEBUG -[NetworkMessageXMLParser parser:parseErrorOccurred:] Parsing error ")));
    // The number at the end is the size of the document in bytes, 63 here, and stands in the log
    // in place of its content.
    EXPECT_EQ(lines[1], QStringLiteral("DEBUG -[NetworkMessageXMLParser loadNetworkMessageFromXML:] "
                                       "Error parsing message %1")
                            .arg(body.size()));
    EXPECT_EQ(lines[2],
              s("DEBUG -[NetworkMessageXMLParser loadNetworkMessageFromXML:] Error parsing message"));
    EXPECT_FALSE(capture.contains(s("hunter2")));

    capture.clear();
    NetworkMessageXMLParser parser;
    // With no bytes there is nothing to parse, so the call stops early with a single line of its
    // own instead of the three above.
    EXPECT_EQ(parser.loadNetworkMessageFromXML(QByteArray()), nullptr);
    EXPECT_EQ(capture.lines(), QStringList{s("DEBUG -[NetworkMessageXMLParser loadNetworkMessageFromXML:] "
                                             "Error trying to parse NULL message")});
}

// Code that knows just the base class can get an empty message of the same form as the one it
// holds. A plain base object would not do, since its decode() refuses every document.
TEST(NetworkMessageXmlTest, PolymorphicEmptyMessageDecodesInTheSameForm) {
    NetworkMessageXml request(s("1"), s("Op"), s("MsgTypeRequest"), QString());
    request.addPayload(s("v"), s("k"));
    const NetworkMessage& asBase = request;
    auto reply = asBase.makeEmpty();
    ASSERT_NE(dynamic_cast<NetworkMessageXml*>(reply.get()), nullptr);
    ASSERT_TRUE(reply->decode(asBase.encode()));
    EXPECT_EQ(reply->getPayloadWithKey(s("k")), s("v"));
}
