/*
 * Runs the object context against a real SQLite file in a temporary folder and checks what it
 * holds in memory as well as what a second context reads back. Most cases insert objects, link or
 * delete them, call save() and then reopen(), after which the objects must be fetched anew because
 * the old ones belong to the dropped context. Fetches return objects in the order they were
 * inserted, and many checks index into the result on that basis. The last two groups of checks
 * cover files and contexts that cannot be used, and the wildcard matcher, which needs no store.
 */
#include "partnership/store/ObjectContext.h"

#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Filter.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/PartnerAndFilter.h"
#include "partnership/model/PartnershipModel.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/store/Like.h"
#include "partnership/store/SqliteObjectStore.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

class ObjectContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        model_ = PartnershipModel::model(&error);
        ASSERT_NE(model_, nullptr) << error.toStdString();
        reopen();
    }

    QString path() const { return dir_.filePath(QStringLiteral("store.sqlite")); }

    // Drops the context and reads the file again, as a restart does.
    void reopen(int busyTimeoutMs = 5000) {
        // The context shares the store, so it has to let go first; the assignment below then drops
        // the last reference the fixture holds, and the file is opened again only after that.
        context_.reset();
        store_ =
            std::make_shared<SqliteObjectStore>(*model_, path(), SqliteObjectStore::Options{busyTimeoutMs});
        QString error;
        ASSERT_TRUE(store_->open(&error)) << error.toStdString();
        context_ = std::make_unique<ObjectContext>(*model_, store_);
        ASSERT_TRUE(context_->isUsable());
    }

    // A failed ASSERT returns from this helper alone, so the calling test runs on and may report
    // further failures that follow from the first.
    void save() {
        QString error;
        ASSERT_TRUE(context_->save(&error)) << error.toStdString();
    }

    // Unwraps the result without a check, so it suits a usable context; a fetch that fails has no
    // value to take.
    template <class T> QList<std::shared_ptr<T>> all() { return context_->fetch<T>().value(); }

    // Declared first so that it is destroyed last: the context and the store are gone before the
    // folder with their file is removed.
    QTemporaryDir dir_;
    const ObjectModel* model_ = nullptr;
    std::shared_ptr<SqliteObjectStore> store_;
    std::unique_ptr<ObjectContext> context_;
};

TEST_F(ObjectContextTest, AbsentValuesStayDistinctFromEmptyOnesAcrossARestart) {
    // Left untouched, so that each of its values is absent when read back.
    auto absent = context_->insert<Param>();
    auto empty = context_->insert<Param>();
    empty->setOid(QStringLiteral(""));
    empty->setIntValue(0);
    empty->setBoolValue(false);
    // A null byte array is still a value that was set, and it must come back as present and empty,
    // not as absent.
    empty->setByteArrayValue(QByteArray());
    auto full = context_->insert<Param>();
    full->setOid(QStringLiteral("p"));
    full->setIntValue(-7);
    full->setBoolValue(true);
    // The length is needed because the data starts with a zero byte, at which a plain C string
    // would end.
    full->setByteArrayValue(QByteArray("\0\1", 2));
    save();
    reopen();

    const auto params = all<Param>();
    ASSERT_EQ(params.size(), 3);
    EXPECT_TRUE(params[0]->oid().isNull());
    EXPECT_FALSE(params[0]->intValue());
    EXPECT_FALSE(params[0]->boolValue());
    EXPECT_FALSE(params[0]->byteArrayValue());
    EXPECT_FALSE(params[1]->oid().isNull());
    EXPECT_TRUE(params[1]->oid().isEmpty());
    // Comparing an optional with a value also proves that it is present, as an empty optional
    // equals no value. The same holds for the checks below.
    EXPECT_EQ(params[1]->intValue(), 0);
    EXPECT_EQ(params[1]->boolValue(), false);
    EXPECT_EQ(params[1]->byteArrayValue(), QByteArray());
    EXPECT_EQ(params[2]->intValue(), -7);
    EXPECT_EQ(params[2]->boolValue(), true);
    EXPECT_EQ(params[2]->byteArrayValue(), QByteArray("\0\1", 2));
}

TEST_F(ObjectContextTest, InversesFollowEveryChangeAndSurviveARestart) {
    auto alice = context_->insert<UserProfile>();
    auto bob = context_->insert<UserProfile>();
    auto phone = context_->insert<Phone>();
    auto company = context_->insert<Company>();
    auto first = context_->insert<Address>();
    auto second = context_->insert<Address>();

    alice->addPhonesObject(phone);
    EXPECT_EQ(phone->userProfile(), alice);
    phone->setUserProfile(bob); // moves it
    // The phone has one owner, so setting it from the phone's side must also take it out of the
    // former owner's set, without a save in between.
    EXPECT_TRUE(alice->phones().isEmpty());
    EXPECT_EQ(bob->phones(), QList{phone});

    company->setAddress(first);
    EXPECT_EQ(first->company(), company);
    second->setCompany(company); // one to one: the first address is let go
    EXPECT_EQ(company->address(), second);
    EXPECT_EQ(first->company(), nullptr);
    // Gives the first profile the company and leaves the phone with the second, which is how the
    // two are told apart after the restart.
    alice->setUserCompanies({company});
    save();
    reopen();

    auto profiles = all<UserProfile>();
    ASSERT_EQ(profiles.size(), 2);
    EXPECT_TRUE(profiles[0]->phones().isEmpty());
    ASSERT_EQ(profiles[1]->phones().size(), 1);
    // Compares pointers: going to the phone and back must lead to the very same object, not to a
    // second copy of the profile.
    EXPECT_EQ(profiles[1]->phones()[0]->userProfile(), profiles[1]);
    ASSERT_EQ(profiles[0]->userCompanies().size(), 1);
    auto reloaded = profiles[0]->userCompanies()[0];
    ASSERT_TRUE(reloaded->address());
    EXPECT_EQ(reloaded->address()->company(), reloaded);
    // Of the two addresses, only the one that was let go has no company, so the cleared link was
    // stored too.
    EXPECT_EQ(context_->fetch<Address>([](const Address& a) { return !a.company(); })->size(), 1);
}

TEST_F(ObjectContextTest, SetsHoldTheirMembersInTheOrderTheyWereMade) {
    auto owner = context_->insert<UserProfile>();
    QList<std::shared_ptr<Phone>> phones;
    for (int i = 0; i < 4; ++i) {
        phones << context_->insert<Phone>();
    }
    // Handed over as 3, 1, 2, 0 and read back as 0, 1, 2, 3: the order of the list given to the
    // setter does not count, the order of insertion does.
    owner->setPhones({phones[3], phones[1], phones[2], phones[0]});
    EXPECT_EQ(owner->phones(), phones);
    // Setting a set replaces it, and the phones left out lose their owner at once.
    owner->setPhones({phones[2]});
    EXPECT_EQ(owner->phones(), QList{phones[2]});
    EXPECT_EQ(phones[0]->userProfile(), nullptr);
}

TEST_F(ObjectContextTest, DeletingClearsEveryReferenceAtOnce) {
    auto alice = context_->insert<UserProfile>();
    auto phone = context_->insert<Phone>();
    auto param = context_->insert<Param>();
    auto filter = context_->insert<Filter>();
    auto link = context_->insert<PartnerAndFilter>();
    alice->addPhonesObject(phone);
    phone->addParamsObject(param);
    alice->addParamsObject(param);
    link->setPartner(alice);
    link->setFilter(filter);
    // Saved first so that the deletions below concern rows that are already in the file, not just
    // objects in memory.
    save();

    // The parameter sits in the sets of two owners, and both must drop it before any save.
    context_->deleteObject(*param);
    EXPECT_TRUE(phone->params().isEmpty());
    EXPECT_TRUE(alice->params().isEmpty());
    context_->deleteObject(*alice);
    EXPECT_EQ(phone->userProfile(), nullptr);
    EXPECT_TRUE(link->isDeleted()); // a link goes with its partner
    EXPECT_FALSE(filter->isDeleted());
    EXPECT_TRUE(all<UserProfile>().isEmpty());
    EXPECT_TRUE(all<PartnerAndFilter>().isEmpty());
    save();
    reopen();
    EXPECT_TRUE(all<UserProfile>().isEmpty());
    EXPECT_TRUE(all<Param>().isEmpty());
    // The phone outlives both its owner and its parameter; deletion clears its references and does
    // not spread to it.
    EXPECT_EQ(all<Phone>().size(), 1);
    EXPECT_TRUE(all<Phone>()[0]->params().isEmpty());
    EXPECT_EQ(all<Filter>().size(), 1);
}

TEST_F(ObjectContextTest, DeletingAnItemDeletesItsSubtreeEvenThroughACycle) {
    auto root = context_->insert<GroupItem>();
    auto child = context_->insert<GroupItem>();
    auto grandchild = context_->insert<GroupItem>();
    child->setParentItem(root);
    grandchild->setParentItem(child);
    // The parents now run from child to root to grandchild and back to child. Deleting child
    // reaches grandchild as its child, then root as grandchild's child, then child once more, so
    // the walk has to end at an item it has already deleted.
    root->setParentItem(grandchild); // a cycle a caller made
    context_->deleteObject(*child);
    EXPECT_TRUE(root->isDeleted());
    EXPECT_TRUE(grandchild->isDeleted());
    EXPECT_TRUE(all<GroupItem>().isEmpty());
    // None of the three was saved before, so this save meets objects that were both inserted and
    // deleted since the last one.
    save();
}

TEST_F(ObjectContextTest, FetchOfABaseEntityFindsEveryDerivedOne) {
    context_->insert<Param>()->setOid(QStringLiteral("a"));
    context_->insert<Phone>()->setOid(QStringLiteral("b"));
    context_->insert<UserProfile>()->setOid(QStringLiteral("c"));
    // Has no oid and is not of the base entity fetched below: if it were found, the list would
    // hold a fourth, null entry.
    context_->insert<Filter>();
    auto found = context_->fetch<BasicPersistentObject>();
    ASSERT_TRUE(found);
    QStringList oids;
    for (const auto& o : *found) {
        oids << o->oid();
    }
    // Sorted so that the check does not depend on the order in which the derived entities are
    // read.
    oids.sort();
    EXPECT_EQ(oids, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(context_->fetch<PersistentObject>()->size(), 2);
    // A base entity can be fetched but not inserted by its own name.
    EXPECT_EQ(context_->insertNewObject(QString::fromLatin1(PersistentObject::kEntityName)), nullptr);
}

TEST_F(ObjectContextTest, AFailedSaveWritesNothingAndKeepsEverythingPending) {
    auto alice = context_->insert<UserProfile>();
    alice->setOid(QStringLiteral("alice"));
    save();
    // A wait of 50 ms makes the blocked save below give up soon, where the default would wait 5
    // seconds.
    reopen(50);
    // The earlier object belongs to the context that reopen() dropped, so a change to it would not
    // reach the next save.
    alice = all<UserProfile>()[0];
    alice->setFirstName(QStringLiteral("Alice"));
    auto phone = context_->insert<Phone>();
    alice->addPhonesObject(phone);

    {
        // Another connection holds the write lock.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(path());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        QString error;
        EXPECT_FALSE(context_->save(&error));
        EXPECT_FALSE(error.isEmpty());
        // The edit and the new phone must both stay pending, as the save further down relies on
        // them without making the changes again.
        EXPECT_TRUE(context_->hasChanges());
        EXPECT_TRUE(phone->isInserted());
        ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
        // Counted after the lock is released and before the save is repeated, so a row here could
        // come only from the failed attempt.
        QSqlQuery count(other);
        ASSERT_TRUE(count.exec(QStringLiteral("SELECT count(*) FROM \"Phone\"")) && count.next());
        EXPECT_EQ(count.value(0).toInt(), 0);
    }
    // Qt wants no database or query object of a connection left when it is removed, which is why
    // the block above closes first.
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    save();
    reopen();
    ASSERT_EQ(all<UserProfile>().size(), 1);
    EXPECT_EQ(all<UserProfile>()[0]->firstName(), QStringLiteral("Alice"));
    EXPECT_EQ(all<UserProfile>()[0]->phones().size(), 1);
}

TEST_F(ObjectContextTest, AFileOfAnotherSchemaIsNotOpened) {
    // Both are released so that the fixture's own connection does not hold the file while another
    // one changes it.
    context_.reset();
    store_.reset();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        db.setDatabaseName(path());
        ASSERT_TRUE(db.open());
        // The schema number lives in the file itself, so a store that opens the file later sees 99
        // and must name it in its error.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA user_version = 99"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));
    // A store of its own, because reopen() asserts that opening succeeds.
    SqliteObjectStore store(*model_, path(), {});
    QString error;
    EXPECT_FALSE(store.open(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("99"))) << error.toStdString();
    // A context without a store can be built, but it reports itself unusable and its fetches yield
    // no value, as opposed to an empty list.
    ObjectContext context(*model_, nullptr);
    EXPECT_FALSE(context.isUsable());
    EXPECT_FALSE(context.fetch<UserProfile>());
}

TEST(LikeTest, MatchesWholeTextsWithStarAndQuestionMark) {
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool matches;
    };
    const Case cases[] = {
        {u"alice", u"alice", true}, {u"alice", u"Alice", false},     {u"alice", u"ali", false},
        {u"alice", u"a*", true},    {u"alice", u"*e", true},         {u"alice", u"a*c*e", true},
        {u"alice", u"a?ice", true}, {u"alice", u"a???ce", false},    {u"", u"*", true},
        {u"", u"?", false},         {u"a*b", u"a*b", true},          {u"aaab", u"*a*b", true},
        {u"abc", u"*x*", false},    {u"a.c", u"a.c", true},          {u"abc", u"a.c", false},
        {u"a%c", u"a_c", false},    {u"x\U0001F600y", u"x?y", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(likeMatches(QStringView(c.text), QStringView(c.pattern)), c.matches)
            << QString::fromUtf16(c.text).toStdString() << " like "
            << QString::fromUtf16(c.pattern).toStdString();
    }
}

} // namespace
