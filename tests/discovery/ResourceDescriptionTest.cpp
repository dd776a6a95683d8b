/*
 * Checks descriptions and their parameters purely in memory, along with the merging of two
 * description lists. makeDesc gives descriptions that share owner, name and type, so a comparison
 * turns on the uid, version, parameter or owner that a test varies. Parameters are held through
 * shared pointers, which is why some tests compare pointers, to tell the same object from an equal
 * one. Merged lists are compared as texts of uid and version, in order.
 */
#include "discovery/ResourceDescription.h"

#include "core/PropertyInfo.h"
#include "core/TavLogger.h"
#include "discovery/DiscoveryUtils.h"
#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

std::shared_ptr<ResourceDescription> makeDesc(const QString& uid, qint32 version,
                                              const QList<std::pair<QString, QString>>& params = {}) {
    auto d = ResourceDescription::create();
    d->setUid(uid);
    d->setOwner(QStringLiteral("alice"));
    d->setResName(QStringLiteral("room"));
    d->setResType(QStringLiteral("t"));
    d->setVersion(version);
    for (const auto& [n, v] : params) {
        // Appends to the list directly and not through addParam, so repeated names can be set up
        // without relying on the method under test.
        d->params().append(ResourceParam::create(n, v));
    }
    return d;
}

// Gives "A@2" for uid A in version 2, so one comparison covers content, order and length.
QStringList uidsAndVersions(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& d : list) {
        out << QStringLiteral("%1@%2").arg(d->uid()).arg(d->version());
    }
    return out;
}

} // namespace

TEST(ResourceDescription, NewDescriptionHasEmptyPresentTexts) {
    ResourceDescription d;
    for (const QString& text : {d.checksum(), d.owner(), d.resName(), d.resType(), d.uid()}) {
        // Qt tells a null string from an empty one. A new description starts with texts that are
        // present but empty, while a bare ResourceParam starts with null ones.
        EXPECT_FALSE(text.isNull());
        EXPECT_TRUE(text.isEmpty());
    }
    EXPECT_EQ(d.version(), 0);
    EXPECT_TRUE(d.params().isEmpty());
    ResourceParam bare;
    EXPECT_TRUE(bare.name().isNull());
    EXPECT_TRUE(bare.value().isNull());
}

TEST(ResourceDescription, AddParamOverrideChangesOnlyTheFirstOfTheName) {
    auto d = makeDesc(QStringLiteral("u"), 0, {{"a", "1"}, {"b", "2"}, {"a", "3"}});
    auto replacement = ResourceParam::create(QStringLiteral("a"), QStringLiteral("9"));
    // Overriding copies the value into the first parameter named "a". The existing object stays in
    // the list, so it differs from replacement, and the second "a" keeps its 3.
    d->addParam(replacement, true);
    ASSERT_EQ(d->params().size(), 3);
    EXPECT_EQ(d->params()[0]->value(), QStringLiteral("9"));
    EXPECT_EQ(d->params()[2]->value(), QStringLiteral("3"));
    EXPECT_NE(d->params()[0], replacement);

    // Without override the object itself is appended, even though its name is already there, and
    // the list grows from 3 to 4.
    d->addParam(replacement, false);
    EXPECT_EQ(d->params().size(), 4);
    EXPECT_EQ(d->params().last(), replacement);

    // Overriding a name that is not in the list falls back to appending.
    d->addParam(ResourceParam::create(QStringLiteral("new"), QStringLiteral("x")), true);
    EXPECT_EQ(d->paramValueForName(QStringLiteral("new")), QStringLiteral("x"));
    d->addParam(nullptr, true);
    // The null parameter was ignored: 4 entries plus "new" make 5.
    EXPECT_EQ(d->params().size(), 5);

    d->removeAllParamsNamed(QStringLiteral("a"));
    // Of the 5 entries three are named "a", the two from the start and the appended replacement,
    // which leaves "b" and "new".
    EXPECT_EQ(d->params().size(), 2);
    EXPECT_TRUE(d->paramValueForName(QStringLiteral("a")).isNull());
    EXPECT_EQ(d->paramValueForName(QStringLiteral("b")), QStringLiteral("2"));
}

TEST(ResourceDescription, Comparisons) {
    auto a = makeDesc(QStringLiteral("u"), 3, {{"x", "1"}, {"y", "2"}});
    // Neither the order of the parameters nor the checksum counts for equality.
    auto reordered = makeDesc(QStringLiteral("u"), 3, {{"y", "2"}, {"x", "1"}});
    reordered->setChecksum(QStringLiteral("other checksum"));
    EXPECT_TRUE(a->isEqual(*reordered));
    EXPECT_TRUE(a->isSame(*reordered));
    // Equal versions are not newer; the comparison is strict.
    EXPECT_FALSE(a->isNewer(*reordered));

    auto newer = makeDesc(QStringLiteral("u"), 4, {{"z", "0"}});
    // Being the same resource does not depend on the version or the parameters, both of which
    // differ here.
    EXPECT_TRUE(newer->isSame(*a));
    EXPECT_TRUE(newer->isNewer(*a));
    EXPECT_FALSE(a->isNewer(*newer));
    EXPECT_FALSE(newer->isEqual(*a));

    // Same count, but one parameter differs in value.
    auto differentValue = makeDesc(QStringLiteral("u"), 3, {{"x", "1"}, {"y", "3"}});
    EXPECT_FALSE(a->isEqual(*differentValue));

    auto otherOwner = makeDesc(QStringLiteral("u"), 5);
    otherOwner->setOwner(QStringLiteral("bob"));
    EXPECT_FALSE(otherOwner->isSame(*a));
    // Version 5 is higher than 3, but another owner makes it another resource, and versions are
    // compared only for the same one.
    EXPECT_FALSE(otherOwner->isNewer(*a));
}

namespace {
// Adds nothing of its own; it only gives copy() a derived type to start from.
class Room : public ResourceDescription {};
} // namespace

TEST(ResourceDescription, CopyIsPlainAndSharesParameterObjects) {
    auto room = std::make_shared<Room>();
    room->setUid(QStringLiteral("r1"));
    room->setChecksum(QStringLiteral("c"));
    room->setVersion(7);
    room->params().append(ResourceParam::create(QStringLiteral("member"), QStringLiteral("alice")));

    std::shared_ptr<ResourceDescription> copy = room->copy();
    // The copy is a plain ResourceDescription even when made from a derived object, so whatever a
    // subclass adds is not carried over.
    EXPECT_EQ(dynamic_cast<Room*>(copy.get()), nullptr);
    EXPECT_EQ(copy->uid(), QStringLiteral("r1"));
    EXPECT_EQ(copy->checksum(), QStringLiteral("c"));
    EXPECT_EQ(copy->version(), 7);

    // Both lists point to the same parameter objects, so a value set through the copy shows up in
    // the original as well.
    copy->params().first()->setValue(QStringLiteral("bob"));
    EXPECT_EQ(room->paramValueForName(QStringLiteral("member")), QStringLiteral("bob"));
    // The lists themselves are separate.
    copy->params().append(ResourceParam::create(QStringLiteral("extra"), QStringLiteral("1")));
    EXPECT_EQ(room->params().size(), 1);
}

TEST(ResourceDescription, DescriptionText) {
    // The uid contains "%1" on purpose: text put together with chained QString::arg calls could
    // take it for a placeholder and fill it with a later value.
    auto d = makeDesc(QStringLiteral("u%1"), -2, {{"a", "1"}});
    EXPECT_EQ(
        d->description(),
        QStringLiteral("Resource room:\nType=t\nOwner=alice\nUID=u%1\nversion=-2\nparams=(\n    a=1\n)"));
}

TEST(ResourceParam, IndexedPropertiesAndUnknownIndex) {
    ResourceParam p(QStringLiteral("n"), QStringLiteral("v"));
    EXPECT_EQ(p.getPropertyCount(), 2);
    EXPECT_EQ(p.getPropertyWithIndex(0).toString(), QStringLiteral("n"));
    EXPECT_EQ(p.getPropertyWithIndex(1).toString(), QStringLiteral("v"));
    // An index past the last property gives an invalid QVariant.
    EXPECT_FALSE(p.getPropertyWithIndex(2).isValid());
    p.setPropertyWithIndex(1, QStringLiteral("w"));
    EXPECT_EQ(p.value(), QStringLiteral("w"));

    // Sets the level of the logger with the class's name, so that the messages about unknown
    // indexes reach the capture.
    TavLogger::getLogFor(QStringLiteral("ResourceParam"))->setCurrentLevel(5);
    platform::LogCapture capture;
    p.setPropertyWithIndex(2, QStringLiteral("x"));
    EXPECT_EQ(p.name(), QStringLiteral("n"));
    EXPECT_EQ(p.value(), QStringLiteral("w"));

    PropertyInfo info;
    p.getPropertyInfoWithIndex(1, QVariant(), info);
    EXPECT_EQ(info.name(), QStringLiteral("value"));
    EXPECT_EQ(info.type(), PropertyInfo::stringTypeName());
    // An unknown index leaves info untouched, so it still holds what index 1 wrote into it.
    p.getPropertyInfoWithIndex(-1, QVariant(), info);
    EXPECT_EQ(info.name(), QStringLiteral("value"));

    // One line for each of the two unknown indexes used since the capture began; the earlier read
    // of index 2 came before it.
    ASSERT_EQ(capture.lines().size(), 2);
    EXPECT_TRUE(capture.lines().at(0).contains(
        QStringLiteral("-[ResourceParam setPropertyWithIndex:andValue:]  Unknown type : param")));
    EXPECT_TRUE(capture.lines().at(1).contains(QStringLiteral(
        "-[ResourceParam getPropertyInfoWithIndex:andProperties:andInfo:]  Unknown type : param")));
}

TEST(DiscoveryUtilsMerge, NewerReplacesEveryOlderCopyAndNewOnesAreAppended) {
    const ResourceDescriptionList first{makeDesc("A", 1), makeDesc("B", 1)};
    const ResourceDescriptionList second{makeDesc("A", 2), makeDesc("C", 1), makeDesc("A", 1)};
    const auto merged = DiscoveryUtils::removeDescriptionDuplicatesBetween(first, second);
    ASSERT_TRUE(merged.has_value());
    // A@2 takes the place of A@1 at the front, C@1 is new and goes to the end, and the later A@1
    // is dropped because A@2 is already there.
    EXPECT_EQ(uidsAndVersions(*merged), (QStringList{"A@2", "B@1", "C@1"}));

    // The first list is not deduplicated within itself; a newer one replaces both copies.
    const ResourceDescriptionList twice{makeDesc("A", 1), makeDesc("A", 1)};
    const auto replaced =
        DiscoveryUtils::removeDescriptionDuplicatesBetween(twice, ResourceDescriptionList{makeDesc("A", 5)});
    // Still two entries: the newer description is put in at both positions and the list is not
    // shortened.
    EXPECT_EQ(uidsAndVersions(*replaced), (QStringList{"A@5", "A@5"}));
}

TEST(DiscoveryUtilsMerge, AbsentLists) {
    const auto none = DiscoveryUtils::removeDescriptionDuplicatesBetween(std::nullopt, std::nullopt);
    // Two absent lists give an absent result, whereas one list that is present but empty is enough
    // for a present, empty result.
    EXPECT_FALSE(none.has_value());
    const auto empty =
        DiscoveryUtils::removeDescriptionDuplicatesBetween(std::nullopt, ResourceDescriptionList{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());
    const ResourceDescriptionList one{makeDesc("A", 1)};
    // An absent second list leaves the first as it was.
    EXPECT_EQ(uidsAndVersions(*DiscoveryUtils::removeDescriptionDuplicatesBetween(one, std::nullopt)),
              QStringList{"A@1"});
}
