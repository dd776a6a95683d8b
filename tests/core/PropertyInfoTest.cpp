/*
 * Checks that a property description starts out as the general object type, returns to that state
 * when cleared, and hands out fixed type names and one shared default.
 */
#include "core/PropertyInfo.h"

#include <gtest/gtest.h>

using tavmesh::PropertyInfo;

namespace {

TEST(PropertyInfoTest, StartsAsObjectAndClearsBackToIt) {
    PropertyInfo info;
    EXPECT_EQ(info.type(), QStringLiteral("NSObject"));
    info.setName(QStringLiteral("count"));
    info.setNamespace(QStringLiteral("urn:x"));
    info.setFlags(3);
    info.setType(PropertyInfo::integerTypeName());
    info.clear();
    EXPECT_EQ(info.type(), PropertyInfo::objectTypeName());
    EXPECT_EQ(info.flags(), 0);
    // Name and namespace go back to null, not to an empty text, which an ordinary comparison would
    // not tell apart.
    EXPECT_TRUE(info.name().isNull());
    EXPECT_TRUE(info.namespace_().isNull());
}

TEST(PropertyInfoTest, TypeNamesAreMadeOnce) {
    EXPECT_EQ(PropertyInfo::stringTypeName(), QStringLiteral("NSString"));
    // Long and double share one name, so the name alone cannot tell them apart.
    EXPECT_EQ(PropertyInfo::longTypeName(), QStringLiteral("NSNumber"));
    EXPECT_EQ(PropertyInfo::doubleTypeName(), QStringLiteral("NSNumber"));
    EXPECT_EQ(PropertyInfo::listTypeName(), QStringLiteral("NSArray"));
    EXPECT_EQ(PropertyInfo::defaultInfo().get(), PropertyInfo::defaultInfo().get());
    EXPECT_EQ(PropertyInfo::defaultInfo()->type(), PropertyInfo::objectTypeName());
}

} // namespace
