/*
 * Runs patterns and argument lists through LocalizedText::format and compares the whole result,
 * then checks what LocalizedText::text gives for a key with no translation.
 */
#include "app/model/LocalizedText.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace sondrel {
namespace {

TEST(LocalizedText, PlaceholdersTakeTheArgumentsAndNothingInAnArgumentIsReadAsAFormat) {
    struct Case {
        const char* pattern;
        QStringList arguments;
        const char* expected;
    };
    // Numbers count from 1. With one argument "%3$@" points past the list and gives nothing, while
    // "%0$@", "%d" and a lone "%" stay as written.
    const Case cases[] = {
        {"%@ joined %@", {"anna", "lobby"}, "anna joined lobby"},
        {"%2$@ welcomes %1$@", {"anna", "lobby"}, "lobby welcomes anna"},
        {"%@ and %1$@", {"anna"}, "anna and anna"},
        {"%@ says %@", {"%@ %1$@ %%", "hi"}, "%@ %1$@ %% says hi"},
        {"100%% of %@", {"us"}, "100% of us"},
        {"%@ left %@", {"anna"}, "anna left "},
        {"%3$@|%0$@|%d|%", {"a"}, "|%0$@|%d|%"},
        {"no placeholder", {"x"}, "no placeholder"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocalizedText::format(QString::fromUtf8(c.pattern), c.arguments), QString::fromUtf8(c.expected))
            << c.pattern;
    }
}

TEST(LocalizedText, AKeyWithoutATranslationGivesTheKey) {
    EXPECT_EQ(LocalizedText::text("join_msg", {"anna", "lobby"}), "join_msg");
}

} // namespace
} // namespace sondrel
