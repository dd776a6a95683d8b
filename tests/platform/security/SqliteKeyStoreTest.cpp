#include "platform/security/SqliteKeyStore.h"

#include "platform/Paths.h"
#include "platform/security/SecurityStatus.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tavmesh::platform;
namespace Status = SecurityStatus;

namespace {

KeyStoreItem cert(const QString& label, const QByteArray& value) {
    return {KeyStoreItemClass::Certificate, KeyStoreKeyClass::None, label, {}, value};
}

KeyStoreItem symKey(const QByteArray& tag, const QByteArray& value) {
    return {KeyStoreItemClass::Key, KeyStoreKeyClass::Symmetric, {}, tag, value};
}

KeyStoreQuery certNamed(const QString& label) {
    return {KeyStoreItemClass::Certificate, std::nullopt, label, std::nullopt};
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

class SqliteKeyStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/private/keys.sqlite"); }
};

} // namespace

TEST_F(SqliteKeyStoreTest, StatusCodesOfAddCopyAndRemove) {
    SqliteKeyStore store(path());
    KeyStoreItem found;
    EXPECT_EQ(store.copyFirst(certNamed("alice"), &found), Status::kItemNotFound);
    EXPECT_EQ(store.remove(certNamed("alice")), Status::kItemNotFound);

    EXPECT_EQ(store.add({cert("alice", "der-1")}), Status::kSuccess);
    EXPECT_EQ(store.add({cert("alice", "der-2")}), Status::kDuplicateItem);
    // The same label in another class, or a tag, is another name.
    EXPECT_EQ(store.add({{KeyStoreItemClass::Key, KeyStoreKeyClass::Private, "alice", {}, "pk"}}),
              Status::kSuccess);
    EXPECT_EQ(store.add({symKey(QByteArray("\x00id", 3), "k1"), symKey("id", "k2")}), Status::kSuccess);
    // All or nothing: the duplicate in the batch keeps the first item out too.
    EXPECT_EQ(store.add({cert("bob", "der-b"), cert("alice", "x")}), Status::kDuplicateItem);
    EXPECT_EQ(store.copyFirst(certNamed("bob"), nullptr), Status::kItemNotFound);
    EXPECT_EQ(store.add({cert("x", QByteArray(KeyStore::kMaxValueBytes + 1, 'v'))}), Status::kParam);

    ASSERT_EQ(store.copyFirst(certNamed("alice"), &found), Status::kSuccess);
    EXPECT_EQ(found.value, "der-1");
    ASSERT_EQ(store.copyFirst({KeyStoreItemClass::Key, KeyStoreKeyClass::Symmetric, std::nullopt,
                               QByteArray("\x00id", 3)},
                              &found),
              Status::kSuccess);
    EXPECT_EQ(found.value, "k1");
    EXPECT_EQ(found.applicationTag, QByteArray("\x00id", 3));

    // A label holding SQL is only a value.
    EXPECT_EQ(store.copyFirst(certNamed("' OR 1=1 --"), nullptr), Status::kItemNotFound);
    EXPECT_EQ(store.remove({KeyStoreItemClass::Certificate, std::nullopt, std::nullopt, std::nullopt}),
              Status::kSuccess);
    EXPECT_EQ(store.copyFirst(certNamed("alice"), nullptr), Status::kItemNotFound);
    EXPECT_EQ(
        store.copyFirst({KeyStoreItemClass::Key, std::nullopt, QString("alice"), std::nullopt}, nullptr),
        Status::kSuccess);
}

TEST_F(SqliteKeyStoreTest, ReplaceIsOneStepAndItemsSurviveReopening) {
    {
        SqliteKeyStore store(path());
        EXPECT_EQ(store.replace({certNamed("root")}, {cert("root", "old")}).removal, Status::kItemNotFound);
        const auto replaced = store.replace({certNamed("root")}, {cert("root", "new")});
        EXPECT_EQ(replaced.removal, Status::kSuccess);
        EXPECT_EQ(replaced.addition, Status::kSuccess);
        // A failing addition (here a second item of the same name) keeps the old item.
        const auto failed = store.replace({certNamed("root")}, {cert("root", "a"), cert("root", "b")});
        EXPECT_EQ(failed.addition, Status::kDuplicateItem);
    }
    SqliteKeyStore reopened(path());
    KeyStoreItem found;
    ASSERT_EQ(reopened.copyFirst(certNamed("root"), &found), Status::kSuccess);
    EXPECT_EQ(found.value, "new");
}

TEST_F(SqliteKeyStoreTest, FileAndFolderAreOwnerOnly) {
    ::umask(022);
    SqliteKeyStore store(path());
    ASSERT_EQ(store.add({cert("a", "v")}), Status::kSuccess);
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(path()).absolutePath()), 0700u);

    SqliteKeyStore unusable(QStringLiteral("/proc/no-such/keys.sqlite"));
    EXPECT_EQ(unusable.add({cert("a", "v")}), Status::kIo);
}

TEST_F(SqliteKeyStoreTest, ConcurrentReplacesKeepExactlyOneItem) {
    SqliteKeyStore store(path());
    QList<QThread*> threads;
    for (int t = 0; t < 4; ++t) {
        threads << QThread::create([&store, t] {
            for (int i = 0; i < 10; ++i) {
                store.replace({certNamed("shared")}, {cert("shared", QByteArray::number(t * 100 + i))});
            }
        });
        threads.last()->start();
    }
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    EXPECT_EQ(store.remove(certNamed("shared")), Status::kSuccess);
    EXPECT_EQ(store.copyFirst(certNamed("shared"), nullptr), Status::kItemNotFound);
}

TEST(KeyStoreLocation, DefaultLiesOutsideBothFileStoreRoots) {
    QTemporaryDir dir;
    Paths::setOverride(Paths::Kind::ApplicationSupport, dir.path() + QStringLiteral("/support"));
    Paths::setOverride(Paths::Kind::Documents, dir.path() + QStringLiteral("/docs"));
    const QString location = KeyStore::defaultLocation();
    EXPECT_EQ(location, dir.path() + QStringLiteral("/support/Tavmesh/Keychain/keychain.sqlite"));
    EXPECT_FALSE(location.startsWith(Paths::appDataRoot() + QLatin1Char('/')));
    EXPECT_FALSE(location.startsWith(Paths::documentsDir() + QLatin1Char('/')));
}
