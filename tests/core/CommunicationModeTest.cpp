/*
 * Checks how CommunicationMode is made from a text or an integer and how modes combine. The
 * decimal digits of a value are its parts, listed from the last digit to the first: 31 gives {1,
 * 3} and 13 gives {3, 1}, so the order of the digits matters.
 */
#include "core/CommunicationMode.h"

#include <gtest/gtest.h>

using tavmesh::CommunicationMode;

namespace {

// A refused value becomes {-1}, which keeps it apart from mode 0: that one is valid and has an
// empty list.
QList<int> modesOf(int mode) {
    auto made = CommunicationMode::create(mode);
    return made ? made->modes() : QList<int>{-1};
}

} // namespace

TEST(CommunicationMode, TextsAndValidValues) {
    const std::pair<QString, int> texts[] = {{QStringLiteral("COMM_MODE_SOCKET"), 1},
                                             {QStringLiteral("COMM_MODE_PROXY"), 3},
                                             {QStringLiteral("COMM_MODE_SOCKET_PROXY"), 31},
                                             {QStringLiteral("COMM_MODE_OTHER"), 13},
                                             {QString(), 13}};
    for (const auto& [text, mode] : texts) {
        EXPECT_EQ(CommunicationMode(text).mode(), mode) << text.toStdString();
    }
    EXPECT_EQ(CommunicationMode(QStringLiteral("COMM_MODE_SOCKET_PROXY")).modes(), (QList<int>{1, 3}));
    EXPECT_EQ(CommunicationMode(QString()).modes(), (QList<int>{3, 1}));

    for (int valid : {0, 1, 3, 11, 13, 31}) {
        EXPECT_TRUE(CommunicationMode::create(valid)) << valid;
    }
    for (int invalid : {2, 4, 10, -1}) {
        EXPECT_FALSE(CommunicationMode::create(invalid)) << invalid;
    }
    EXPECT_TRUE(modesOf(0).isEmpty());
}

TEST(CommunicationMode, ContainsAddAndComplement) {
    auto m = [](int mode) { return CommunicationMode::create(mode); };
    EXPECT_FALSE(m(3)->contains(*m(3)));
    EXPECT_TRUE(m(31)->contains(*m(3)));
    EXPECT_TRUE(m(31)->contains(*m(1)));
    // A mode does not contain itself, nor the same two parts in the other order.
    EXPECT_FALSE(m(31)->contains(*m(31)));
    EXPECT_FALSE(m(31)->contains(*m(13)));
    EXPECT_EQ(m(31)->complementaryMode(*m(3))->mode(), 1);
    EXPECT_FALSE(m(3)->complementaryMode(*m(1)));

    // The added part goes in front of the digits, so 1 and 3 make 31. Parts already present change
    // nothing, and 0 gives way to the added mode.
    const std::tuple<int, int, int> adds[] = {{1, 3, 31}, {31, 13, 31}, {3, 3, 3}, {0, 3, 3}};
    for (const auto& [base, added, result] : adds) {
        auto mode = m(base);
        mode->addMode(*m(added));
        EXPECT_EQ(mode->mode(), result) << base << "+" << added;
    }
    auto copy = m(31)->copy();
    EXPECT_EQ(copy->mode(), 31);
}
