#include "core/TAVURL.h"

#include <gtest/gtest.h>

using tavmesh::TAVURL;

namespace {

TEST(TAVURLTest, ParsesTheFieldsOfAValidAddress) {
    const auto url =
        TAVURL::create(QStringLiteral("tavurl://term/1@x.org:alice-b@mail.example.org/app/svc/a/b/c"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->protocol(), QStringLiteral("tavurl"));
    EXPECT_EQ(url->termid(), QStringLiteral("term/1@x.org")); // cut at the first ":" only
    EXPECT_EQ(url->userid(), QStringLiteral("alice-b@mail.example.org"));
    EXPECT_EQ(url->appid(), QStringLiteral("app"));
    EXPECT_EQ(url->service(), QStringLiteral("svc"));
    EXPECT_EQ(url->path(), QStringLiteral("a/b/c"));
    EXPECT_EQ(url->description(),
              QStringLiteral("tavurl://term/1@x.org:alice-b@mail.example.org/app/svc/a/b/c"));
}

TEST(TAVURLTest, AcceptsAndRefusesTexts) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"tavurl://t1:*/app/svc/", true},
        {"tavurl://t1:*/app/svc", false}, // no "/" before the path
        {"tavurl://t1:*/app/svc/=+/*", true},
        {"TAVURL://t1:*/app/svc/", false},
        {"http://t1:*/app/svc/", false},
        {"tavurl:/t1:*/app/svc/", false},
        {"tavurl://t1/*/app/svc/", false}, // no ":" after the terminal
        {"tavurl://:*/app/svc/", false},
        {"tavurl://t1:*//svc/", false},
        {"tavurl://t1:*/app//", false},
        {"tavurl://t1:a-b@c.d/app/svc/", true},
        {"tavurl://t1:ab@c-d.e/app/svc/", false}, // "-" after the "@"
        {"tavurl://t1:ab_c.d/app/svc/", false},   // no "@"
        {"tavurl://t1:ab@/app/svc/", false},
        {"tavurl://t1:@cd/app/svc/", false},
        {"tavurl://t1:a@b@c/app/svc/", false},
        {"tavurl://t1:*/app/svc/a b", false},
        {"tavurl://t1:*/app/svc/a:b", false},
        {"tavurl://t\u00e9:*/app/svc/", false},
        {"tavurl://t1:*/app/svc/p\u00e4th", false},
        {"tavurl://t1:*/app/s%v/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const auto url = TAVURL::create(text);
        EXPECT_EQ(url != nullptr, c.valid) << c.text;
        if (url) {
            EXPECT_EQ(url->description(), text);
        }
    }
    EXPECT_FALSE(TAVURL::create(QString()));
}

TEST(TAVURLTest, BuildsFromFieldsWithTerminalFirst) {
    const auto url = TAVURL::create(QStringLiteral("tavurl"), QStringLiteral("*"), QStringLiteral("term"),
                                    QStringLiteral("app"), QStringLiteral("svc"), QStringLiteral(""));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->description(), QStringLiteral("tavurl://term:*/app/svc/"));
    EXPECT_TRUE(url->path().isEmpty());

    EXPECT_FALSE(TAVURL::create(QStringLiteral("tavurl"), QStringLiteral("*"), QStringLiteral("term"),
                                QStringLiteral("app"), QStringLiteral("svc"), QString()));
    EXPECT_FALSE(TAVURL::create(QStringLiteral("tavurl"), QStringLiteral("bob"), QStringLiteral("term"),
                                QStringLiteral("app"), QStringLiteral("svc"), QStringLiteral("")));
}

TEST(TAVURLTest, CopyIsADistinctAddressWithTheSameText) {
    const auto url = TAVURL::create(QStringLiteral("tavurl://t:u@h.org/a/s/p/q"));
    ASSERT_TRUE(url);
    const auto copy = url->copy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), url.get());
    EXPECT_EQ(copy->description(), url->description());
}

TEST(TAVURLTest, CharacterClassChecks) {
    EXPECT_TRUE(TAVURL::checkValue(QStringLiteral("09azAZ-_@.*/+=")));
    EXPECT_FALSE(TAVURL::checkValue(QStringLiteral("")));
    EXPECT_FALSE(TAVURL::checkValue(QStringLiteral("a:b")));
    EXPECT_TRUE(TAVURL::checkValidDomainName(QStringLiteral("mail.example.org")));
    EXPECT_FALSE(TAVURL::checkValidDomainName(QStringLiteral("mail-host.org")));
    EXPECT_FALSE(TAVURL::checkValidDomainName(QStringLiteral("b\u00fccher.de")));
    EXPECT_TRUE(TAVURL::checkValidUserName(QStringLiteral("a-b.c_d")));
    EXPECT_FALSE(TAVURL::checkValidUserName(QStringLiteral("\u00e9mile")));
    EXPECT_FALSE(TAVURL::checkValidUserName(QStringLiteral("")));
}

} // namespace
