#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::platform {
namespace {

using State = InstanceLock::State;

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

TEST(InstanceLock, OneHolderAtATimeNamedInTheFileAndTheLockGoesWithItsHolder) {
    QTemporaryDir dir;
    const QString path = dir.filePath("program.lock");
    const QByteArray self = QByteArray::number(qint64(::getpid())) + '\n';
    {
        const InstanceLock held = InstanceLock::acquire(path);
        ASSERT_EQ(held.state(), State::Held) << held.error().toStdString();
        EXPECT_EQ(contents(path), self);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        // Another open of the file is refused as another process is, and learns who holds it
        // without taking the holder's line from the file.
        const InstanceLock refused = InstanceLock::acquire(path);
        EXPECT_EQ(refused.state(), State::InUse);
        EXPECT_EQ(refused.holder(), qint64(::getpid()));
        EXPECT_EQ(contents(path), self);
    }
    // Gone with its holder, on the same file; a holder's line left behind by a dead one is replaced.
    EXPECT_EQ(InstanceLock::acquire(path).state(), State::Held);
    ASSERT_TRUE(QFile::remove(path));
    {
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("999999999\n");
    }
    const InstanceLock next = InstanceLock::acquire(path);
    EXPECT_EQ(next.state(), State::Held);
    EXPECT_EQ(contents(path), self);
}

TEST(InstanceLock, AFileThatCannotBeOursIsNoLock) {
    QTemporaryDir dir;
    const QString link = dir.filePath("program.lock");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("elsewhere")).constData(), QFile::encodeName(link).constData()),
              0);
    const InstanceLock lock = InstanceLock::acquire(link);
    EXPECT_EQ(lock.state(), State::Failed);
    EXPECT_FALSE(lock.error().isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("elsewhere"))) << "nothing made through the link";
}

} // namespace
} // namespace tavmesh::platform
