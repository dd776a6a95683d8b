#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"

#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

std::shared_ptr<ResourceDescription> readOne(const QString& xml) {
    ResourceDescriptionXMLParser reader;
    return reader.loadResourceDescriptionFromXML(xml.toUtf8());
}

std::shared_ptr<ResourceDescription> roundTrip(const ResourceDescription& d) {
    return readOne(DiscoveryUtils::resourceToXmlString(d));
}

} // namespace

TEST(ResourceDescriptionXml, FreshDescriptionWritesEightLines) {
    ResourceDescription d;
    EXPECT_EQ(DiscoveryUtils::resourceToXmlString(d),
              QStringLiteral("<ResDescr>\n<chk></chk>\n<owner></owner>\n<name></name>\n<type></type>\n"
                             "<uid></uid>\n<ver>0</ver>\n</ResDescr>\n"));
}

TEST(ResourceDescriptionXml, FullDescriptionFixedText) {
    ResourceDescription d;
    d.setChecksum(QStringLiteral("c1"));
    d.setOwner(QStringLiteral("alice"));
    d.setResName(QStringLiteral("Room <1>"));
    d.setResType(QStringLiteral("address"));
    d.setUid(QStringLiteral("uid_UserStore_ST_1"));
    d.setVersion(-12);
    d.params().append(ResourceParam::create(QStringLiteral("proxyaddr"), QStringLiteral("")));
    d.params().append(ResourceParam::create(QStringLiteral("a&b"), QStringLiteral("\"q\" 'q'\tx\ry")));
    const QString expected = QStringLiteral("<ResDescr>\n<chk>c1</chk>\n<owner>alice</owner>\n"
                                            "<ResPar>\n<n>proxyaddr</n>\n<v></v>\n</ResPar>\n"
                                            "<ResPar>\n<n>a&amp;b</n>\n<v>\"q\" 'q'\tx&#13;y</v>\n</ResPar>\n"
                                            "<name>Room &lt;1&gt;</name>\n<type>address</type>\n"
                                            "<uid>uid_UserStore_ST_1</uid>\n<ver>-12</ver>\n</ResDescr>\n");
    EXPECT_EQ(DiscoveryUtils::resourceToXmlString(d), expected);

    const auto back = readOne(expected);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(d));
    EXPECT_EQ(back->checksum(), QStringLiteral("c1"));
    ASSERT_EQ(back->params().size(), 2);
    EXPECT_FALSE(back->params()[0]->value().isNull());
    EXPECT_EQ(back->params()[1]->value(), QStringLiteral("\"q\" 'q'\tx\ry"));
}

TEST(ResourceDescriptionXml, RoundTripOfValues) {
    struct Case {
        QString written;
        QString readBack;
    };
    const Case cases[] = {
        {QStringLiteral("a<b&c>d"), QStringLiteral("a<b&c>d")},
        {QStringLiteral("line\rend"), QStringLiteral("line\rend")},
        {QStringLiteral("  in side \n"), QStringLiteral("in side")},
        {QStringLiteral("\n\tx y\r\n"), QStringLiteral("x y")},
        {QStringLiteral("caf\u00e9 \u65e5\u672c"), QStringLiteral("caf\u00e9 \u65e5\u672c")},
        {QStringLiteral("]]> <![CDATA[ &amp;"), QStringLiteral("]]> <![CDATA[ &amp;")},
    };
    for (const Case& c : cases) {
        ResourceDescription d;
        d.setOwner(c.written);
        d.params().append(ResourceParam::create(c.written, c.written));
        const auto back = roundTrip(d);
        ASSERT_TRUE(back) << c.written.toStdString();
        EXPECT_EQ(back->owner(), c.readBack) << c.written.toStdString();
        ASSERT_EQ(back->params().size(), 1);
        EXPECT_EQ(back->params()[0]->name(), c.readBack);
        EXPECT_EQ(back->params()[0]->value(), c.readBack);
    }
}

TEST(ResourceDescriptionXml, ParameterWithoutNameOrValueReadsBackTheSame) {
    ResourceDescription d;
    auto noName = std::make_shared<ResourceParam>();
    noName->setValue(QStringLiteral("v"));
    d.params().append(noName);
    d.params().append(std::make_shared<ResourceParam>());
    const auto back = roundTrip(d);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->params().size(), 2);
    EXPECT_TRUE(back->params()[0]->name().isNull());
    EXPECT_EQ(back->params()[0]->value(), QStringLiteral("v"));
    EXPECT_TRUE(back->params()[1]->name().isNull());
    EXPECT_TRUE(back->params()[1]->value().isNull());
}

TEST(ResourceDescriptionXml, VersionTakesTheLeadingInteger) {
    const std::pair<const char*, qint32> cases[] = {
        {"42abc", 42},
        {"abc", 0},
        {"", 0},
        {"-7", -7},
        {"+5", 5},
        {" 8 ", 8},
        {"x1", 0},
        {"-", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& [text, version] : cases) {
        const auto d = readOne(QStringLiteral("<ResDescr><ver>%1</ver></ResDescr>").arg(QLatin1String(text)));
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->version(), version) << text;
    }
}

TEST(ResourceDescriptionXml, LenientReading) {
    // Unknown elements, text outside a description, fields inside a parameter, later elements win.
    const auto d = readOne(QStringLiteral("<list>stray<n>outside</n><ResDescr><extra>x</extra>"
                                          "<owner>first</owner><owner>second</owner>"
                                          "<ResPar><v>only value</v></ResPar>"
                                          "<ResPar><n>p</n><name>inside par</name><v>pv</v></ResPar>"
                                          "<ResPar></ResPar>"
                                          "</ResDescr></list>"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->owner(), QStringLiteral("second"));
    EXPECT_EQ(d->resName(), QStringLiteral("inside par"));
    EXPECT_EQ(d->uid(), QStringLiteral(""));
    EXPECT_FALSE(d->uid().isNull());
    ASSERT_EQ(d->params().size(), 3);
    EXPECT_TRUE(d->params()[0]->name().isNull());
    EXPECT_EQ(d->params()[0]->value(), QStringLiteral("only value"));
    EXPECT_EQ(d->params()[1]->name(), QStringLiteral("p"));
    EXPECT_EQ(d->params()[1]->value(), QStringLiteral("pv"));
    EXPECT_TRUE(d->params()[2]->name().isNull());
    EXPECT_TRUE(d->params()[2]->value().isNull());
}

TEST(ResourceDescriptionXml, SeveralDescriptionsAndFaultyTexts) {
    ResourceDescriptionXMLParser reader;
    const auto two = reader.loadAllResourceDescriptionFromXML(
        "<r><ResDescr><uid>1</uid></ResDescr><ResDescr><uid>2</uid></ResDescr></r>");
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->size(), 2);
    EXPECT_EQ(two->at(0)->uid(), QStringLiteral("1"));
    EXPECT_EQ(two->at(1)->uid(), QStringLiteral("2"));

    const QByteArray faulty[] = {
        "",
        "<ResDescr><uid>1</uid></ResDescr><ResDescr><uid>2</uid></ResDescr>",
        "<ResDescr><uid>1</uid>",
        "<ResDescr><uid>1</uid></ResDescr>junk<",
        // A document type, even one whose entities stay far below any amplification limit.
        "<!DOCTYPE r [<!ENTITY u \"uid\">]><r><ResDescr><uid>&u;</uid></ResDescr></r>",
    };
    for (const QByteArray& text : faulty) {
        EXPECT_FALSE(reader.loadAllResourceDescriptionFromXML(text).has_value()) << text.constData();
        EXPECT_FALSE(reader.loadResourceDescriptionFromXML(text)) << text.constData();
    }

    const auto none = reader.loadAllResourceDescriptionFromXML("<r><x>1</x></r>");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
    EXPECT_FALSE(reader.loadResourceDescriptionFromXML("<r><x>1</x></r>"));
}

TEST(ResourceDescriptionXml, FaultyLoadLeavesNothingForTheNext) {
    ResourceDescriptionXMLParser reader;
    // Stops inside a description, a parameter and pending text.
    EXPECT_FALSE(
        reader.loadAllResourceDescriptionFromXML("<r><ResDescr><uid>old</uid><ResPar><n>p</n><v>left")
            .has_value());
    const auto all =
        reader.loadAllResourceDescriptionFromXML("<ResDescr><uid>u</uid><n>stray</n></ResDescr>");
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 1);
    EXPECT_EQ(all->first()->uid(), QStringLiteral("u"));
    EXPECT_TRUE(all->first()->params().isEmpty());
}

TEST(ResourceDescriptionXml, OversizedTextIsRefused) {
    QByteArray big = "<r><ResDescr><uid>1</uid></ResDescr>";
    big.append(QByteArray(ResourceDescriptionXMLParser::kMaxXmlBytes, ' '));
    big.append("</r>");
    ResourceDescriptionXMLParser reader;
    EXPECT_FALSE(reader.loadAllResourceDescriptionFromXML(big).has_value());
}

// Texts in the writer's own layout are read without the XML parser when their texts are plain; the
// same text behind an XML declaration always goes through the parser, and must read alike.
TEST(ResourceDescriptionXml, OwnLayoutReadsAsTheXmlParserReadsIt) {
    const auto absentOr = [](const QString& text) { return text.isNull() ? QStringLiteral("(absent)") : text; };
    const auto fields = [&](const QByteArray& xml) -> std::optional<QStringList> {
        ResourceDescriptionXMLParser reader;
        const auto all = reader.loadAllResourceDescriptionFromXML(xml);
        if (!all) {
            return std::nullopt;
        }
        QStringList out;
        for (const auto& d : *all) {
            out << absentOr(d->checksum()) << absentOr(d->owner()) << absentOr(d->resName())
                << absentOr(d->resType()) << absentOr(d->uid()) << QString::number(d->version());
            for (const auto& p : d->params()) {
                out << QStringLiteral("param") << absentOr(p->name()) << absentOr(p->value());
            }
        }
        return out;
    };
    ResourceDescription full;
    full.setChecksum(QStringLiteral("c1"));
    full.setOwner(QStringLiteral("tavurl://dev-1:anna@example.org/sondrel/room-1/localReceiver/"));
    full.setResName(QStringLiteral(" Room <1> & \"more\"\n 'x' "));
    full.setResType(QStringLiteral("Sondrel"));
    full.setUid(QStringLiteral("uid_UserStore_ST_1"));
    full.setVersion(-12);
    full.params().append(ResourceParam::create(QStringLiteral("proxyaddr"), QStringLiteral("")));
    full.params().append(ResourceParam::create(QStringLiteral("a&b"), QStringLiteral("\"q\" 'q'\tx\ry\n")));
    full.params().append(std::make_shared<ResourceParam>());
    auto valueOnly = std::make_shared<ResourceParam>();
    valueOnly->setValue(QStringLiteral(" v "));
    full.params().append(valueOnly);
    auto nameOnly = std::make_shared<ResourceParam>();
    nameOnly->setName(QStringLiteral("n"));
    full.params().append(nameOnly);
    const QByteArray written = DiscoveryUtils::resourceToXmlString(full).toUtf8();
    const QByteArray fresh = DiscoveryUtils::resourceToXmlString(ResourceDescription()).toUtf8();
    const auto with = [&](const char* from, const char* to) { return QByteArray(written).replace(from, to); };
    const QByteArray cases[] = {
        written,
        fresh,
        // Without the last line feed, as a description carried in a message is read back.
        written.trimmed(),
        with("<ver>-12</ver>", "<ver> 99999999999x </ver>"),
        with("<ver>-12</ver>", "<ver></ver>"),
        // Texts that are not plain, and other layouts: the XML parser reads these.
        with("Sondrel", "caf\xc3\xa9"),
        with("Sondrel", "a&#65;b"),
        with("Sondrel", "a\r\nb"),
        with("<n>proxyaddr</n>\n<v></v>\n", "<v></v>\n<n>proxyaddr</n>\n"),
        with("<chk>c1</chk>\n", ""),
        with("<ResDescr>\n", "<ResDescr>"),
        with("\n", "\r\n"),
        written + "\n",
        // Broken or followed by more: nothing either way.
        with("Sondrel", "a]]>b"),
        with("Sondrel", "a&amp"),
        with("</type>", "</typ>"),
        with("</ResPar>\n<name>", "<name>"),
        written.left(written.size() - 3),
        written + "<ResDescr/>",
        written + fresh,
    };
    for (const QByteArray& xml : cases) {
        EXPECT_EQ(fields(xml), fields("<?xml version=\"1.0\"?>" + xml)) << xml.constData();
    }
    const auto read = fields(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mid(0, 6), (QStringList{QStringLiteral("c1"), full.owner(),
                                            QStringLiteral("Room <1> & \"more\"\n 'x'"), QStringLiteral("Sondrel"),
                                            full.uid(), QStringLiteral("-12")}));
    EXPECT_EQ(read->mid(6),
              (QStringList{QStringLiteral("param"), QStringLiteral("proxyaddr"), QStringLiteral(""),
                           QStringLiteral("param"), QStringLiteral("a&b"), QStringLiteral("\"q\" 'q'\tx\ry"),
                           QStringLiteral("param"), QStringLiteral("(absent)"), QStringLiteral("(absent)"),
                           QStringLiteral("param"), QStringLiteral("(absent)"), QStringLiteral("v"),
                           QStringLiteral("param"), QStringLiteral("n"), QStringLiteral("(absent)")}));
    EXPECT_FALSE(fields(written.left(written.size() - 3)));
}
