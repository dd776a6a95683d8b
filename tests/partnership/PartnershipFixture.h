/*
 * Gives the partnership tests a manager over a real store file in a temporary documents folder,
 * together with the log lines it writes and helpers that create and save common objects. SetUp()
 * redirects the folder and then calls restart(), which builds the manager; tests call restart()
 * again to see what survives in the file. Objects obtained earlier belong to the former manager
 * and have to be looked up again. StoreLock blocks writes from outside, to make saves fail.
 */
#pragma once

#include "core/TavLogger.h"
#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/DatabaseConfiguration.h"
#include "partnership/model/Device.h"
#include "partnership/model/Filter.h"
#include "partnership/model/GroupContainer.h"
#include "partnership/model/GroupItem.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/model/ItemMembership.h"
#include "partnership/model/PartnerAndFilter.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "partnership/store/ObjectContext.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavmesh::test {

// A manager over a store file in a fresh documents folder, its log lines captured at every level.
class PartnershipFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(docs_.isValid());
        // Must come before restart(), since the manager is created without a path and would
        // otherwise use the real documents folder.
        platform::Paths::setOverride(platform::Paths::Kind::Documents, docs_.path());
        TavLogger::getLogFor(QStringLiteral("PartnershipManager"))->setCurrentLevel(TavLogger::kLevelTrace);
        restart();
    }
    void TearDown() override {
        // The manager goes first, while the override still stands and the folder still exists.
        manager_.reset();
        platform::Paths::setOverride(platform::Paths::Kind::Documents, QString());
    }

    // A new manager over the same file, as a new process would make.
    void restart(int busyTimeoutMs = 5000) {
        // Released before the new one is made; with the assignment alone, two managers would have
        // the same file open for a moment.
        manager_.reset();
        manager_ = PartnershipManager::create({busyTimeoutMs});
        // Drops the lines written while opening, so that tests see just those of their own calls.
        log_.clear();
    }

    QString storePath() const {
        return QDir(docs_.path()).filePath(QStringLiteral("partnershipmanager.sqlite"));
    }

    static QString error(const char* function, const QString& text) {
        // Both values are filled in by one call, so a percent sign with a digit inside the
        // function name is not taken for another placeholder.
        return QStringLiteral("ERROR %1 %2").arg(QLatin1String(function), text);
    }

    // A saved profile with a phone, a web address, an address, a device and a company holding an
    // address, a phone and a web address.
    std::shared_ptr<UserProfile> savedProfile(const QString& id) {
        auto p = manager_->createUserProfileWithUserID(id);
        p->addPhonesObject(manager_->createPhoneForUserID(id));
        p->addWebAddressesObject(manager_->createWebForUserID(id));
        p->addAddressesObject(manager_->createAddressForUserID(id));
        p->addUserDevicesObject(manager_->createDeviceForUserID(id));
        auto company = manager_->createCompanyForUserID(id);
        company->addPhonesObject(manager_->createPhoneForUserID(id));
        company->addWebAddressesObject(manager_->createWebForUserID(id));
        p->addUserCompaniesObject(company);
        // An EXPECT, because the fatal ASSERT works only in functions that return nothing.
        EXPECT_EQ(manager_->updateUserProfile(p), PartnershipOK);
        return p;
    }

    std::shared_ptr<GroupContainer> savedGroup(const QString& id) {
        auto g = manager_->createGroupContainerForGroupID(id);
        EXPECT_EQ(manager_->updateGroup(g), PartnershipOK);
        return g;
    }

    // The user and the group must have been saved before, or creation gives null.
    std::shared_ptr<GroupMembership> savedMembership(const QString& user, const QString& group) {
        auto m = manager_->createGroupMembershipFromUserID(user, group);
        EXPECT_EQ(manager_->updateMembership(m), PartnershipOK);
        return m;
    }

    // Holds the store's write lock from a second connection while it lives.
    class StoreLock {
    public:
        // The connection has a fixed name, so one lock can exist at a time. The inner block ends
        // the use of the connection object before the constructor returns.
        explicit StoreLock(const QString& path) {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
                db.setDatabaseName(path);
                EXPECT_TRUE(db.open());
                EXPECT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE")));
            }
        }
        ~StoreLock() {
            {
                // Fetched by name inside a block of its own, so that no handle is left when the
                // connection is removed below.
                QSqlDatabase db = QSqlDatabase::database(kName);
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                db.close();
            }
            QSqlDatabase::removeDatabase(kName);
        }

    private:
        static inline const QString kName = QStringLiteral("test.lock");
    };

    // Counts through the context, which also sees objects that were inserted but not saved; a
    // count that is to speak for the file needs a restart() first.
    template <class T> qsizetype stored() { return manager_->managedObjectContext()->fetch<T>()->size(); }

    QTemporaryDir docs_;
    platform::LogCapture log_;
    std::shared_ptr<PartnershipManager> manager_;
};

} // namespace tavmesh::test
