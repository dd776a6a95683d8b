#include "platform/xml/XmlParser.h"

#include <QStringList>
#include <gtest/gtest.h>

using tavmesh::platform::XmlParser;
using tavmesh::platform::XmlParserDelegate;

namespace {

// Records the events as compact texts: "<a x=1>", "'text'", "</a>".
class Recorder : public XmlParserDelegate {
public:
    void startElement(QUtf8StringView name, const tavmesh::platform::XmlAttributes& attributes) override {
        QString e = QLatin1Char('<') + name.toString();
        for (qsizetype i = 0; i < attributes.size(); ++i) {
            e += QLatin1Char(' ') + attributes.nameAt(i).toString() + QLatin1Char('=') +
                 attributes.valueAt(i).toString();
        }
        events.append(e + QLatin1Char('>'));
        if (abortAt == name.toString() && parser != nullptr) {
            parser->abort();
        }
    }
    void characters(QUtf8StringView text) override {
        if (!events.isEmpty() && events.last().startsWith(QLatin1Char('\''))) {
            events.last().insert(events.last().size() - 1, text.toString());
        } else {
            events.append(QLatin1Char('\'') + text.toString() + QLatin1Char('\''));
        }
    }
    void endElement(QUtf8StringView name) override {
        events.append(QStringLiteral("</") + name.toString() + QLatin1Char('>'));
    }

    QStringList events;
    QString abortAt;
    XmlParser* parser = nullptr;
};

} // namespace

TEST(XmlParser, ReportsElementsAttributesAndDecodedText) {
    Recorder r;
    XmlParser parser(r);
    ASSERT_TRUE(parser.parse(
        R"(<?xml version="1.0"?><m id="a&amp;b" z="2" a="3"><p k="1">x &lt; y &#233;</p><e/></m>)"));
    EXPECT_EQ(r.events, (QStringList{QStringLiteral("<m id=a&b z=2 a=3>"), QStringLiteral("<p k=1>"),
                                     QStringLiteral("'x < y \u00e9'"), QStringLiteral("</p>"),
                                     QStringLiteral("<e>"), QStringLiteral("</e>"), QStringLiteral("</m>")}));
}

TEST(XmlParser, BadDocumentsFailWithADescription) {
    for (const QByteArray& bad :
         {QByteArray(""), QByteArray("<a>"), QByteArray("<a></b>"), QByteArray("<a>&nope;</a>"),
          QByteArray("<a x='1' x='2'/>"), QByteArray("\xff\xfe<a/>")}) {
        Recorder r;
        XmlParser parser(r);
        EXPECT_FALSE(parser.parse(bad)) << bad.toStdString();
        EXPECT_FALSE(parser.errorDescription().isEmpty());
    }
}

TEST(XmlParser, ExternalEntitiesAreNeverLoaded) {
    const QByteArray doc = R"(<?xml version="1.0"?>
<!DOCTYPE m [ <!ENTITY secret SYSTEM "file:///etc/hostname"> ]>
<m>&secret;</m>)";
    Recorder r;
    XmlParser parser(r);
    EXPECT_FALSE(parser.parse(doc));
    EXPECT_FALSE(r.events.join(QString()).contains(QStringLiteral("localhost")));
}

TEST(XmlParser, EntityAmplificationIsRefused) {
    QByteArray doc =
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e0 \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    for (int i = 1; i < 10; ++i) {
        doc += "<!ENTITY e" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            doc += "&e" + QByteArray::number(i - 1) + ";";
        }
        doc += "\">";
    }
    doc += "]><m>&e9;</m>";
    Recorder r;
    XmlParser parser(r);
    EXPECT_FALSE(parser.parse(doc));
}

// Even a harmless document type fails, before the first element: entities below expat's
// amplification limit would otherwise still multiply a peer's text.
TEST(XmlParser, AnyDocumentTypeIsRefused) {
    const QByteArray documents[] = {
        "<!DOCTYPE m><m/>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE m SYSTEM \"m.dtd\"><m/>",
        "<!DOCTYPE m [<!ENTITY e \"eeeeeeee\">]><m>&e;&e;&e;</m>",
    };
    for (const QByteArray& doc : documents) {
        Recorder r;
        XmlParser parser(r);
        EXPECT_FALSE(parser.parse(doc)) << doc.toStdString();
        EXPECT_TRUE(r.events.isEmpty()) << doc.toStdString();
        EXPECT_TRUE(parser.errorDescription().contains(QStringLiteral("document type")));
    }
    Recorder r;
    XmlParser parser(r);
    EXPECT_TRUE(parser.parse("<m>no type here</m>")) << "the next document parses as before";
}

TEST(XmlParser, AbortFromCallbackStopsTheParse) {
    Recorder r;
    XmlParser parser(r);
    r.parser = &parser;
    r.abortAt = QStringLiteral("stop");
    EXPECT_FALSE(parser.parse("<m><stop/><after/></m>"));
    EXPECT_FALSE(r.events.contains(QStringLiteral("<after>")));
    // The parser can be reused for the next document.
    r.abortAt.clear();
    r.events.clear();
    EXPECT_TRUE(parser.parse("<m/>"));
}

TEST(XmlParser, CdataSectionsArriveApartForReadersThatAskAndAsTextOtherwise) {
    const QByteArray document = "<a>x<![CDATA[<y>]]>z</a>";
    Recorder plain;
    XmlParser plainParser(plain);
    ASSERT_TRUE(plainParser.parse(document));
    EXPECT_EQ(plain.events,
              (QStringList{QStringLiteral("<a>"), QStringLiteral("'x<y>z'"), QStringLiteral("</a>")}));

    struct CdataRecorder : Recorder {
        void cdata(QUtf8StringView text) override {
            events.append(QStringLiteral("[") + text.toString() + QStringLiteral("]"));
        }
    } apart;
    XmlParser apartParser(apart);
    ASSERT_TRUE(apartParser.parse(document));
    EXPECT_EQ(apart.events,
              (QStringList{QStringLiteral("<a>"), QStringLiteral("'x'"), QStringLiteral("[<y>]"),
                           QStringLiteral("'z'"), QStringLiteral("</a>")}));
}
