/*
 * Runs a partnership manager against a real store file and checks what survives a restart, how
 * identifiers are built, who owns them and what happens when the store cannot be opened or
 * written. The fixture supplies manager_ as the object under test, storePath() for the file,
 * stored<T>() for row counts, restart() to open the store again and log_ for the captured log
 * lines. Tests of persistence change objects through manager_, restart and read back, so a value
 * that was merely cached shows up as missing. Tests that remove or alter the file reset manager_
 * first.
 */
#include "core/Tavmesh.h"
#include "tests/partnership/PartnershipFixture.h"

#include <QLocale>
#include <QRegularExpression>
#include <clocale>
#include <sys/stat.h>

using namespace tavmesh;
using tavmesh::test::PartnershipFixture;

namespace {

using PartnershipManagerTest = PartnershipFixture;

TEST_F(PartnershipManagerTest, FirstStartLeavesContactsAndOneConfigurationRowAndRestartsAddNothing) {
    EXPECT_TRUE(QFileInfo::exists(storePath()));
    EXPECT_TRUE(manager_->hasContacts());
    EXPECT_TRUE(manager_->getPersonalID().isNull());
    EXPECT_EQ(stored<DatabaseConfiguration>(), 1);
    // With the fixture's own start these make three starts. A start that inserted its row without
    // looking for an existing one would leave 3 rows below instead of 1.
    restart();
    restart();
    EXPECT_EQ(stored<DatabaseConfiguration>(), 1);
    EXPECT_EQ(stored<GroupContainer>(), 1);
    EXPECT_EQ(manager_->getGroups().size(), 1);
    EXPECT_TRUE(log_.lines().isEmpty()) << log_.lines().join(u'\n').toStdString();
}

// The store holds the user's contacts: it is its owner's only whatever the umask, made so or made
// so again.
TEST_F(PartnershipManagerTest, TheStoreFileIsItsOwnersOnly) {
    // The mask 07777 drops the file type and keeps the permission and special bits. A failing stat
    // gives 0, so a missing file fails the comparison with 0600 instead of passing unnoticed.
    const auto modeOf = [this] {
        struct stat info {};
        return ::stat(QFile::encodeName(storePath()).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    manager_.reset();
    ASSERT_TRUE(QFile::remove(storePath()));
    // Under umask 022 a file requested with 0666 comes out as 0644, so a result of 0600 cannot be
    // owed to the umask. The umask belongs to the whole process, which is why the old one is put
    // back before any expectation runs.
    const mode_t before = ::umask(022);
    restart();
    ::umask(before);
    EXPECT_EQ(modeOf(), 0600u);
    manager_.reset();
    // Opening an existing file has to take away the read bits of group and others again, 0644 to
    // 0600.
    ASSERT_EQ(::chmod(QFile::encodeName(storePath()).constData(), 0644), 0);
    restart();
    EXPECT_EQ(modeOf(), 0600u);
    EXPECT_EQ(manager_->getGroups().size(), 1) << "what it held is kept";
}

TEST_F(PartnershipManagerTest, InstanceIsOneManagerLoadedOnce) {
    auto first = PartnershipManager::instance();
    // This group lives in memory alone. If the second instance() call loaded from the store again,
    // it would be lost and the count below would be 1, for "Contacts", instead of 2.
    first->createGroupContainerForGroupID(QStringLiteral("unsaved"));
    EXPECT_EQ(PartnershipManager::instance(), first);
    EXPECT_EQ(first->managedObjectContext()->fetch<GroupContainer>()->size(), 2); // not reloaded
}

TEST_F(PartnershipManagerTest, TheFacadeHandsItOutBeforeAnyStart) {
    // Guards the premise: with the facade already started, the comparison would say nothing about
    // the time before a start.
    ASSERT_FALSE(Tavmesh::isStarted());
    EXPECT_EQ(Tavmesh::instance()->partnershipManager(), PartnershipManager::instance());
}

TEST_F(PartnershipManagerTest, IdsCarryOwnerCounterAndTimeWithAPointInEveryLocale) {
    // The C library and Qt keep separate default locales, so both are switched to one that writes
    // a decimal comma. An id formatted through either would then miss the point that the pattern
    // below demands.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString first = manager_->generateSubobjectID(QStringLiteral("alice"));
    const QString second = manager_->generateSubobjectID(QStringLiteral("alice"));
    const QString membership =
        manager_->generateMembershipIDForUser(QStringLiteral("bob"), QStringLiteral("g1"));
    // Put back before the first ASSERT, which leaves the test on failure and would otherwise leave
    // the German locale in force.
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, "C");

    // The greedy first group takes everything before the last two '#' parts. The point and exactly
    // six decimals are required, so "5,000000" does not match.
    const QRegularExpression form(QStringLiteral("^(.*)#(-?\\d+)#(\\d+\\.\\d{6})$"));
    const auto a = form.match(first);
    const auto b = form.match(second);
    const auto m = form.match(membership);
    ASSERT_TRUE(a.hasMatch()) << first.toStdString();
    ASSERT_TRUE(b.hasMatch()) << second.toStdString();
    ASSERT_TRUE(m.hasMatch()) << membership.toStdString();
    EXPECT_EQ(a.captured(1), QStringLiteral("alice"));
    EXPECT_EQ(b.captured(2).toInt(), a.captured(2).toInt() + 1);
    EXPECT_EQ(m.captured(1), QStringLiteral("bob_g1"));
    // Sub-object and membership ids draw on the same counter: after n and n + 1 for alice, bob's
    // membership gets n + 2.
    EXPECT_EQ(m.captured(2).toInt(), b.captured(2).toInt() + 1);
    // Seconds since 2001: some 7e8 by now, and within a minute of the clock.
    const double since2001 = double(QDateTime::currentSecsSinceEpoch() - 978307200);
    EXPECT_NEAR(a.captured(3).toDouble(), since2001, 60);

    EXPECT_EQ(PartnershipManager::ownerOfID(QStringLiteral("alice")), QStringLiteral("alice"));
    EXPECT_EQ(PartnershipManager::ownerOfID(first), QStringLiteral("alice"));
    const auto param = manager_->createParamForObjectID(first);
    ASSERT_TRUE(param);
    // The parameter's id is built on the id of its object, which already holds two '#', and adds a
    // counter and a time of its own: alice#n#t#m#t. The owner is therefore what stands before the
    // first '#', not the last.
    EXPECT_EQ(param->oid().count(u'#'), 4);
    EXPECT_EQ(PartnershipManager::ownerOfID(param->oid()), QStringLiteral("alice"));
}

TEST_F(PartnershipManagerTest, CounterStartsAtZeroInEachProcess) {
    // Each test runs in its own process; the fixture's start made no sub-object ids.
    EXPECT_TRUE(manager_->generateSubobjectID(QStringLiteral("x")).startsWith(QStringLiteral("x#0#")));
}

TEST_F(PartnershipManagerTest, PersonalIDNeedsACachedProfileAndSurvivesARestart) {
    // Created but not updated, so it is not in the cache that setPersonalID looks in.
    manager_->createUserProfileWithUserID(QStringLiteral("unsaved"));
    EXPECT_EQ(manager_->setPersonalID(QStringLiteral("unsaved")), PartnershipOwnershipFailed);
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("unsaved")), nullptr);
    savedProfile(QStringLiteral("me"));
    EXPECT_EQ(manager_->setPersonalID(QStringLiteral("me")), PartnershipOK);
    restart();
    EXPECT_EQ(manager_->getPersonalID(), QStringLiteral("me"));
    // A null id clears the setting and needs no profile. The restart after it shows that the
    // cleared state is stored too.
    EXPECT_EQ(manager_->setPersonalID(QString()), PartnershipOK);
    restart();
    EXPECT_TRUE(manager_->getPersonalID().isNull());
}

TEST_F(PartnershipManagerTest, OwnershipChecksFollowOwnersOfIds) {
    auto alice = manager_->createUserProfileWithUserID(QStringLiteral("alice"));
    EXPECT_TRUE(manager_->verifyIDsOfUser(alice));
    auto company = manager_->createCompanyForUserID(QStringLiteral("alice"));
    // An absent address is not a foreign one; the check has to skip it rather than fail or
    // dereference it.
    company->setAddress(nullptr);
    EXPECT_TRUE(manager_->verifyIDsOfCompany(company, alice));
    company->addPhonesObject(manager_->createPhoneForUserID(QStringLiteral("bob")));
    EXPECT_FALSE(manager_->verifyIDsOfCompany(company, alice));
    // The check goes down from the profile through its companies to their phones, so bob's phone
    // two levels below is enough to fail alice.
    alice->addUserCompaniesObject(company);
    EXPECT_FALSE(manager_->verifyIDsOfUser(alice));

    auto group = manager_->createGroupContainerForGroupID(QStringLiteral("g1"));
    // The owner of the root item id is compared with the group's id: "g1#1#2.0" belongs to g1 and
    // passes, "g2#1#2.0" does not. A null item leaves just the group to check.
    group->setRootItemId(QStringLiteral("g1#1#2.0"));
    EXPECT_TRUE(manager_->verifyIDsOfGroupItem(nullptr, group));
    group->setRootItemId(QStringLiteral("g2#1#2.0"));
    EXPECT_FALSE(manager_->verifyIDsOfGroupItem(nullptr, group));
}

TEST_F(PartnershipManagerTest, AStoreThatCannotBeOpenedFailsEverythingWithTheFatalLines) {
    manager_.reset();
    {
        // The handle lives in its own block because Qt wants every QSqlDatabase copy gone before
        // removeDatabase() drops the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        db.setDatabaseName(storePath());
        ASSERT_TRUE(db.open());
        // The file remains a readable SQLite database; the changed user_version alone must make
        // the manager refuse it.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA user_version = 42"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));
    log_.clear();
    manager_ = PartnershipManager::create();
    const QStringList lines = log_.lines();
    // Makes indexing lines[1] and lines[2] valid. The failure to open is logged before the failure
    // to load that follows from it.
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral(
        "FATAL -[PartnershipManager persistentStoreCoordinator] Error creating persistent store : ")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("FATAL -[PartnershipManager(private) loadEntities] Error "
                                                   "loading users (")));
    EXPECT_FALSE(manager_->hasContacts());
    EXPECT_EQ(manager_->createGroupMembershipFromUserID(QStringLiteral("a"), QStringLiteral("b")), nullptr);
    // Objects can still be made in memory without a store. The failed update does not leave this
    // one in the cache, unlike a save that fails on a locked store.
    auto profile = manager_->createUserProfileWithUserID(QStringLiteral("a"));
    ASSERT_TRUE(profile);
    EXPECT_EQ(manager_->updateUserProfile(profile), PartnershipSaveFailed);
    EXPECT_EQ(manager_->getUserProfile(QStringLiteral("a")), nullptr);
    EXPECT_EQ(manager_->setPersonalID(QString()), PartnershipSaveFailed);
}

TEST_F(PartnershipManagerTest, AFailedSaveKeepsItsChangesForTheNextSave) {
    restart(50);
    auto alice = manager_->createUserProfileWithUserID(QStringLiteral("alice"));
    alice->addPhonesObject(manager_->createPhoneForUserID(QStringLiteral("alice")));
    {
        // Holds the store until the end of the block, so the save inside fails and the one after
        // it can go through.
        StoreLock lock(storePath());
        EXPECT_EQ(manager_->updateUserProfile(alice), PartnershipSaveFailed);
        EXPECT_TRUE(log_.lines().last().startsWith(
            QStringLiteral("ERROR -[PartnershipManager updateUserProfile:] Error ")));
        EXPECT_TRUE(log_.lines().last().endsWith(QStringLiteral(" saving object <UserProfile alice>")));
        EXPECT_EQ(manager_->getUserProfile(QStringLiteral("alice")), alice); // cached all the same
    }
    // Any later save writes what is pending, the membership in "Contacts" included.
    EXPECT_EQ(manager_->setPersonalID(QString()), PartnershipOK);
    restart();
    auto back = manager_->getUserProfile(QStringLiteral("alice"));
    ASSERT_TRUE(back);
    // The phone was pending together with its profile, so it has to come back as well and still be
    // linked to it.
    EXPECT_EQ(back->phones().size(), 1);
    ASSERT_TRUE(manager_->getMembershipFromUser(QStringLiteral("alice"), QStringLiteral("Contacts")));
}

} // namespace
