// What Sondrel writes into its profiles under the usual umask (022): after a whole session of two
// programs (sign in, create a room, join it, talk, leave), no file or folder the programs made can
// be read by others.
#include "tests/e2e/RoomEndToEnd.h"

#ifdef SONDREL_PROGRAM

#include "app/model/ApplicationLog.h"
#include "app/model/KeptDeviceID.h"
#include "app/model/UserDefaults.h"
#include "app/ui/ApplicationProfile.h"
#include "tests/e2e/RoomProgram.h"

#include <QDirIterator>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tavmesh::test;

namespace {

constexpr int kSessionEnds = 90000;

// Every item below folder, and folder itself, that others may read, write or enter, with its mode.
QStringList openToOthers(const QString& folder, int* walked) {
    QStringList open;
    QStringList items{folder};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        items << it.next();
    }
    for (const QString& item : items) {
        struct stat info {};
        if (::lstat(QFile::encodeName(item).constData(), &info) != 0) {
            continue; // gone since it was listed (a journal)
        }
        ++*walked;
        if ((info.st_mode & 077) != 0) {
            open << QStringLiteral("%1 %2").arg(item).arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0'));
        }
    }
    return open;
}

class RoomProfileFiles : public RoomEndToEnd {};

TEST_F(RoomProfileFiles, NothingAProgramWritesCanBeReadByOthers) {
    const QString support = dir_.filePath("program");
    std::unique_ptr<RoomProgram> anna;
    std::unique_ptr<RoomProgram> ben;
    {
        // Inherited by the programs at their start.
        const mode_t before = ::umask(022);
        anna = std::make_unique<RoomProgram>(dir_.filePath("resources"), support, "anna", "owner:lobby:anna");
        const QString ready = anna->waitFor("self-test: ready");
        if (ready.startsWith(QLatin1String("self-test: ready"))) {
            ben =
                std::make_unique<RoomProgram>(dir_.filePath("resources"), support, "ben", "joiner:lobby:ben");
        }
        ::umask(before);
        ASSERT_EQ(ready, "self-test: ready in lobby") << anna->errors().right(4000).constData();
    }
    EXPECT_EQ(ben->waitForEnd(kSessionEnds), 0) << ben->errors().right(4000).constData();
    EXPECT_EQ(anna->waitForEnd(kSessionEnds), 0) << anna->errors().right(4000).constData();

    // Everything the programs made is under "Sondrel" in their support folder.
    const QString made = QDir(support).filePath(QLatin1String(sondrel::ApplicationProfile::kFolder));
    int walked = 0;
    EXPECT_EQ(openToOthers(made, &walked), QStringList());
    for (const char* profile : {"anna", "ben"}) {
        SCOPED_TRACE(profile);
        const QDir folder(QStringLiteral("%1/%2/%3")
                              .arg(made, QLatin1String(sondrel::ApplicationProfile::kProfilesFolder),
                                   QLatin1String(profile)));
        for (const QString& file :
             {QString::fromLatin1(sondrel::KeptDeviceID::kFile),
              QString::fromLatin1(sondrel::ApplicationLog::kFileName),
              QStringLiteral("Tavmesh/AppData/%1").arg(sondrel::UserDefaults::kFileName)}) {
            EXPECT_TRUE(QFileInfo::exists(folder.filePath(file))) << file.toStdString() << " was looked at";
        }
    }
    EXPECT_GT(walked, 10);
}

} // namespace

#endif
