#include "broker/DeliveredIds.h"

#include <gtest/gtest.h>

namespace tavmesh {
namespace {

TEST(DeliveredIds, EachIdOnceAndBeyondTheCapacityTheEarliestOfferedIsForgotten) {
    DeliveredIds ids(3);
    // Offered out of their publication order, as the pushes of one poll reply may come.
    EXPECT_TRUE(ids.claim("b", 20));
    EXPECT_TRUE(ids.claim("a", 10));
    EXPECT_TRUE(ids.claim("c", 30));
    EXPECT_FALSE(ids.claim("a", 10));
    EXPECT_TRUE(ids.claim("d", 40)) << "b, the earliest offered, goes";
    EXPECT_FALSE(ids.claim("a", 10));
    EXPECT_TRUE(ids.claim("b", 20));
}

TEST(DeliveredIds, IdsForgottenUpToADateMakeRoomAndKeepTheOrderOfTheRest) {
    DeliveredIds ids(3);
    for (const auto& [id, date] : {std::pair{"x", 1}, {"y", 2}, {"z", 3}}) {
        ASSERT_TRUE(ids.claim(id, date));
    }
    ids.forgetUpTo(2);
    EXPECT_TRUE(ids.claim("w", 4));
    EXPECT_TRUE(ids.claim("v", 5));
    EXPECT_FALSE(ids.claim("z", 3)) << "still within the capacity";
    EXPECT_TRUE(ids.claim("u", 6)) << "z goes now";
    EXPECT_TRUE(ids.claim("z", 3));
    ids.forgetUpTo(10);
    EXPECT_TRUE(ids.isEmpty());
}

} // namespace
} // namespace tavmesh
