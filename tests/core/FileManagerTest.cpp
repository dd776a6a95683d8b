/*
 * Exercises FileManager on a real file system, over an application data root and a user content
 * root that the fixture places in a temporary folder. The path overrides have to be set before the
 * first call of instance(), because that call makes both roots. Tests then act through the store,
 * check the effect with direct file access, and compare the captured log lines. Many failures are
 * silent and others log one line, so an empty log is as much a part of the expected result as a
 * message.
 */
#include "core/FileManager.h"

#include "core/TavLogger.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using tavmesh::FileManager;
using tavmesh::TavLogger;
using tavmesh::platform::LogCapture;
using tavmesh::platform::Paths;

namespace {

// Each test runs in its own process: the store is made once, over fresh temporary roots, with its
// logger showing everything.
class FileManagerTest : public ::testing::Test {
protected:
    // The order matters: overrides first, then the log level and the umask, then the store. The
    // capture is cleared last so that lines logged while the roots were made do not count in a
    // test. A fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        Paths::setOverride(Paths::Kind::ApplicationSupport, tmp_.path() + QStringLiteral("/support"));
        Paths::setOverride(Paths::Kind::Documents, tmp_.path() + QStringLiteral("/docs"));
        TavLogger::getLogFor(QStringLiteral("FileManager"))->setCurrentLevel(TavLogger::kLevelTrace);
        // The usual umask, which the application data must not follow.
        ::umask(022);
        fm_ = FileManager::instance();
        ASSERT_TRUE(fm_);
        appData_ = tmp_.path() + QStringLiteral("/support/Tavmesh/AppData");
        docs_ = tmp_.path() + QStringLiteral("/docs");
        capture_.clear();
    }
    // Passing a null text for both kinds keeps the overrides from pointing into the temporary
    // folder, which is deleted along with the fixture.
    void TearDown() override {
        Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
        Paths::setOverride(Paths::Kind::Documents, QString());
    }

    // Makes missing parent folders and replaces earlier contents. The file is closed by its
    // destructor on return, so the bytes are written out before the caller goes on. A failed
    // assertion marks the test as failed but leaves only this function; the calling test
    // continues.
    static void put(const QString& absolute, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(absolute).path());
        QFile f(absolute);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A file that is missing or cannot be opened gives the same empty result as an empty file, so
    // comparing with empty bytes does not prove that the file exists.
    static QByteArray get(const QString& absolute) {
        QFile f(absolute);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Declared first and so destroyed last: the folder is still there while the store pointer and
    // the capture are released.
    QTemporaryDir tmp_;
    QString appData_;
    QString docs_;
    std::shared_ptr<FileManager> fm_;
    LogCapture capture_;
};

// Builds the exact log line expected for an error, as in "ERROR -[FileManager
// createDirectoryAppData:] Error creating directory d: File exists". Both places are filled in one
// call, so a percent sign with a number inside the function name would not be replaced in turn.
QString line(const char* function, const QString& message) {
    return QStringLiteral("ERROR %1 %2").arg(QLatin1String(function), message);
}

} // namespace

TEST_F(FileManagerTest, InstanceMakesBothRootsOnce) {
    EXPECT_EQ(fm_->appDataPath(), appData_);
    // The user content path ends in a slash, while the application data path does not.
    EXPECT_EQ(fm_->userContentPath(), docs_ + QStringLiteral("/"));
    EXPECT_TRUE(QFileInfo(appData_).isDir());
    EXPECT_TRUE(QFileInfo(docs_).isDir());
    EXPECT_EQ(FileManager::instance(), fm_);
}

// Does not use the fixture, whose SetUp would already have made the store successfully.
TEST(FileManagerInstance, FailsWhileARootCannotBeMadeAndRetriesLater) {
    QTemporaryDir tmp;
    const QString docs = tmp.path() + QStringLiteral("/docs");
    // An ordinary file takes the place of the documents folder, so making that folder has to fail.
    QFile blocker(docs);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Paths::setOverride(Paths::Kind::Documents, docs);
    Paths::setOverride(Paths::Kind::ApplicationSupport, tmp.path() + QStringLiteral("/support"));
    TavLogger::getLogFor(QStringLiteral("FileManager"))->setCurrentLevel(TavLogger::kLevelError);
    LogCapture capture;

    EXPECT_FALSE(FileManager::instance());
    // Exactly one line is logged. Just its start is compared, as the rest carries the reason for
    // the failure.
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_TRUE(capture.lines()[0].startsWith(QStringLiteral(
        "ERROR -[FileManager(private) createSystemFolders] Error creating User Content folder: ")));

    // With the blocking file gone, the next call succeeds in the same process: a failed attempt is
    // not remembered.
    ASSERT_TRUE(QFile::remove(docs));
    EXPECT_TRUE(FileManager::instance());
    Paths::setOverride(Paths::Kind::Documents, QString());
    Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
}

TEST_F(FileManagerTest, PathsResolveInsideTheRootOnly) {
    QDir().mkpath(appData_ + QStringLiteral("/a/b"));
    // This sibling folder begins with the root's own name. A check that merely compared the start
    // of the path text, without a separator behind the root, would accept "../AppDataX/x".
    QDir().mkpath(tmp_.path() + QStringLiteral("/support/Tavmesh/AppDataX"));
    struct Case {
        const char* path;
        const char* expected; // relative to the root; nullptr: outside
    };
    // Paths are resolved before they are judged. "a/../../AppData/a" leaves the root on its way
    // but ends inside it and is accepted, while "a/../../x" ends outside and is not. Repeated
    // slashes, single dots and a trailing slash vanish, a leading slash means the root, and items
    // that do not exist still resolve.
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {"a/..", ""},
        {"a", "/a"},
        {"//a", "/a"},
        {"./a", "/a"},
        {"a//./b/", "/a/b"},
        {"a/b/../../a", "/a"},
        {"new/file", "/new/file"},
        {"..", nullptr},
        {"../AppDataX/x", nullptr},
        {"a/../../AppData/a", "/a"},
        {"a/../../x", nullptr},
        {"/../x", nullptr},
    };
    for (const Case& c : cases) {
        const QString resolved = fm_->createCompleteAppDataFilePathForPath(QString::fromUtf8(c.path));
        if (c.expected == nullptr) {
            // Failure is a null text; the root itself resolves to its full path, so the two cannot
            // be confused.
            EXPECT_TRUE(resolved.isNull()) << c.path;
        } else {
            EXPECT_EQ(resolved, appData_ + QString::fromUtf8(c.expected)) << c.path;
        }
    }
    // A null path is refused, although an empty one means the root.
    EXPECT_TRUE(fm_->createCompleteAppDataFilePathForPath(QString()).isNull());
    // A zero character inside the path is refused. Passed on to the system it would end the name
    // early, and "a" would be reached instead.
    EXPECT_TRUE(fm_->createCompleteUserContentFilePathForPath(QString::fromUtf8("a\0b", 3)).isNull());
    EXPECT_TRUE(fm_->isDirectoryAppData(QString::fromLatin1("")));
    EXPECT_TRUE(fm_->isDirectoryUserContent(QStringLiteral("/")));
    // Outside is failure for every operation, silently.
    EXPECT_FALSE(fm_->existsAppData(QStringLiteral("../AppDataX")));
    // The folder AppDataX exists, so this write fails because of where the path leads and not for
    // lack of a parent.
    EXPECT_FALSE(fm_->writeAppData(QByteArray("x"), QStringLiteral("../AppDataX/x")));
    EXPECT_FALSE(QFileInfo::exists(tmp_.path() + QStringLiteral("/support/Tavmesh/AppDataX/x")));
    // Sizes report failure as -1, since 0 is the size of an empty file.
    EXPECT_EQ(fm_->getFileSizeUserContent(QStringLiteral("../support")), -1);
    EXPECT_TRUE(capture_.lines().isEmpty());
}

TEST_F(FileManagerTest, SymbolicLinksOutOfTheRootAreRefused) {
    // Lies beside both roots in the same temporary folder, so the files there can be reached but
    // belong to neither root.
    const QString outside = tmp_.path() + QStringLiteral("/outside");
    put(outside + QStringLiteral("/secret"), "secret");
    ASSERT_TRUE(QFile::link(outside, docs_ + QStringLiteral("/linkdir")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/secret"), docs_ + QStringLiteral("/linkfile")));
    // The target of this link does not exist. Creating a file through the link would make it
    // outside the root, which the check on "planted" below rules out.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/planted"), docs_ + QStringLiteral("/dangling")));
    put(docs_ + QStringLiteral("/real.txt"), "ok");
    ASSERT_TRUE(QFile::link(docs_ + QStringLiteral("/real.txt"), docs_ + QStringLiteral("/inner")));

    EXPECT_FALSE(fm_->readUserContentFromFile(QStringLiteral("linkfile")));
    // Here the link is a folder in the middle of the path and the last item is an ordinary file,
    // so checking the last item alone would not be enough.
    EXPECT_FALSE(fm_->readUserContentFromFile(QStringLiteral("linkdir/secret")));
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("x"), QStringLiteral("linkdir/new")));
    EXPECT_FALSE(fm_->createFileUserContent(QStringLiteral("dangling")));
    // The form with an offset writes into an existing file in place. It has to refuse the link
    // too, or the first byte of the outside file would change.
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("x"), QStringLiteral("linkfile"), 0, 1));
    EXPECT_FALSE(fm_->getSubFilesAndDirsUserContent(QStringLiteral("linkdir"), false));
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/new")));
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/planted")));
    EXPECT_EQ(get(outside + QStringLiteral("/secret")), QByteArray("secret"));
    // A link that stays inside is an ordinary item.
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("inner")), QByteArray("ok"));
}

TEST_F(FileManagerTest, CreateFilesAndFolders) {
    // The file starts with contents because creating over an existing file succeeds and empties
    // it.
    put(appData_ + QStringLiteral("/full"), "contents");
    // As the store makes its files: one others could read would be logged as made owner-only.
    ASSERT_TRUE(
        QFile::setPermissions(appData_ + QStringLiteral("/full"), QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_TRUE(fm_->createFileAppData(QStringLiteral("full")));
    EXPECT_EQ(QFileInfo(appData_ + QStringLiteral("/full")).size(), 0);
    EXPECT_TRUE(fm_->createFileAppData(QStringLiteral("/empty")));
    // A missing parent folder is not made. This failure and the one for a null path log nothing,
    // as the empty capture shows.
    EXPECT_FALSE(fm_->createFileAppData(QStringLiteral("missing/f")));
    EXPECT_FALSE(fm_->createFileAppData(QString()));
    EXPECT_TRUE(capture_.lines().isEmpty());

    // An empty path means the root, which is a folder, and this refusal is logged.
    EXPECT_FALSE(fm_->createFileUserContent(QString::fromLatin1("")));
    EXPECT_EQ(capture_.lines(),
              QStringList{line(
                  "-[FileManager createFileUserContent:]",
                  QStringLiteral("Cannot create file because the provided path points to a directory"))});

    capture_.clear();
    EXPECT_TRUE(fm_->createDirectoryAppData(QStringLiteral("d")));
    EXPECT_TRUE(QFileInfo(appData_ + QStringLiteral("/d")).isDir());
    // Just the last folder of a path is made: "x/y" fails because "x" is missing. The existing
    // folder "d" fails as well, so the call cannot be used to make sure that a folder is there.
    EXPECT_FALSE(fm_->createDirectoryAppData(QStringLiteral("x/y")));
    EXPECT_FALSE(fm_->createDirectoryAppData(QStringLiteral("d")));
    ASSERT_EQ(capture_.lines().size(), 2);
    EXPECT_EQ(capture_.lines()[0],
              line("-[FileManager createDirectoryAppData:]",
                   QStringLiteral("Error creating directory x/y: No such file or directory")));
    EXPECT_EQ(capture_.lines()[1], line("-[FileManager createDirectoryAppData:]",
                                        QStringLiteral("Error creating directory d: File exists")));
    EXPECT_TRUE(fm_->existsAppData(QStringLiteral("d")));
    // The failed call for "x/y" has left no "x" behind.
    EXPECT_FALSE(fm_->existsAppData(QStringLiteral("x")));
}

// Reads the item itself and not the target of a link. The mask drops the file type and keeps the
// permission bits with the set-user, set-group and sticky bits. A missing item gives 0, which
// matches none of the modes expected below.
mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The middleware's own files are its user's only, whatever the umask (022 here); the user's
// documents follow the umask, as any file a program saves for its user.
TEST_F(FileManagerTest, ApplicationDataIsTheOwnersOnlyAndUserContentFollowsTheUmask) {
    EXPECT_EQ(modeOf(appData_), 0700u);
    // The folder above the root is restricted as well, not just the root itself.
    EXPECT_EQ(modeOf(tmp_.path() + QStringLiteral("/support/Tavmesh")), 0700u);
    ASSERT_TRUE(fm_->createFileAppData(QStringLiteral("made")));
    ASSERT_TRUE(fm_->writeAppData(QByteArray("x"), QStringLiteral("written")));
    ASSERT_TRUE(fm_->createDirectoryAppData(QStringLiteral("d")));
    ASSERT_TRUE(fm_->writeAppData(QByteArray("x"), QStringLiteral("d/inner")));
    // The copy without subfolders and the recursive one are both run, since the files and folders
    // they make have to be owner-only too.
    ASSERT_TRUE(fm_->copyDirectoryAppDataFrom(QStringLiteral("d"), QStringLiteral("flat"), false));
    ASSERT_TRUE(fm_->copyDirectoryAppDataFrom(QStringLiteral("d"), QStringLiteral("whole"), true));
    for (const char* file : {"made", "written", "d/inner", "flat/inner", "whole/inner"}) {
        EXPECT_EQ(modeOf(appData_ + QLatin1Char('/') + QLatin1String(file)), 0600u) << file;
    }
    for (const char* folder : {"d", "flat", "whole"}) {
        EXPECT_EQ(modeOf(appData_ + QLatin1Char('/') + QLatin1String(folder)), 0700u) << folder;
    }
    // A link in place of one of its files is refused, even to a file inside.
    ASSERT_TRUE(QFile::link(appData_ + QStringLiteral("/written"), appData_ + QStringLiteral("/link")));
    // Stricter than for user content, where a link that stays inside its root can be read like an
    // ordinary file.
    EXPECT_FALSE(fm_->createFileAppData(QStringLiteral("link")));
    EXPECT_FALSE(fm_->writeAppData(QByteArray("y"), QStringLiteral("link")));
    EXPECT_EQ(get(appData_ + QStringLiteral("/written")), QByteArray("x"));

    ASSERT_TRUE(fm_->createFileUserContent(QStringLiteral("made")));
    ASSERT_TRUE(fm_->writeUserContent(QByteArray("x"), QStringLiteral("written")));
    ASSERT_TRUE(fm_->createDirectoryUserContent(QStringLiteral("d")));
    // The umask 022 takes the write bit from group and others: 0666 becomes 0644 for files, and
    // 0777 becomes 0755 for the folder.
    EXPECT_EQ(modeOf(docs_ + QStringLiteral("/made")), 0644u);
    EXPECT_EQ(modeOf(docs_ + QStringLiteral("/written")), 0644u);
    EXPECT_EQ(modeOf(docs_ + QStringLiteral("/d")), 0755u);
}

TEST_F(FileManagerTest, WholeFileWriteAndRead) {
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("first"), QStringLiteral("f.txt")));
    // A second write to the same name replaces the contents instead of adding to them.
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("second"), QStringLiteral("f.txt")));
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("f.txt")), QByteArray("second"));
    // Empty data that is not null makes an empty file. Null data, tried below, is refused.
    EXPECT_TRUE(fm_->writeUserContent(QByteArray(""), QStringLiteral("empty")));
    // Null and empty byte arrays compare equal, so what this proves is that the read gave a value
    // at all; a failed read would be nullopt and not match.
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("empty")), QByteArray());

    EXPECT_FALSE(fm_->writeUserContent(QByteArray(), QStringLiteral("null")));
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("x"), QStringLiteral("nodir/f")));
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("x"), QString::fromLatin1("")));
    EXPECT_FALSE(fm_->readUserContentFromFile(QStringLiteral("missing")));
    EXPECT_FALSE(fm_->readUserContentFromFile(QString::fromLatin1("")));
    // Hidden entries are listed too, so this also shows that the refused writes left neither a
    // file nor a temporary item behind.
    EXPECT_EQ(QDir(docs_).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              (QStringList{QStringLiteral("empty"), QStringLiteral("f.txt")}));
}

TEST_F(FileManagerTest, ReadAtAnOffset) {
    put(docs_ + QStringLiteral("/f"), "0123456789");
    QDir().mkpath(docs_ + QStringLiteral("/dir"));
    struct Case {
        const char* path;
        qint32 offset;
        qint32 length;
        // A result of nullopt means the read failed; an empty array means it worked but there was
        // nothing at that offset.
        std::optional<QByteArray> expected;
    };
    // The file has ten bytes. Reading five from offset 8 gives the two that are left, and a start
    // at or past the end gives none, without failing. The largest 32-bit length is cut to what is
    // there. A negative offset or length fails, as do a missing file and a folder.
    const Case cases[] = {
        {"f", 2, 3, QByteArray("234")},
        {"f", 8, 5, QByteArray("89")},
        {"f", 10, 5, QByteArray("")},
        {"f", 50, 5, QByteArray("")},
        {"f", 0, 0x7fffffff, QByteArray("0123456789")},
        {"f", -1, 3, std::nullopt},
        {"f", 0, -3, std::nullopt},
        {"missing", 0, 3, std::nullopt},
        {"dir", 0, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fm_->readUserContentFromFile(QString::fromUtf8(c.path), c.offset, c.length), c.expected)
            << c.path << " " << c.offset << " " << c.length;
    }
}

// Offsets past 2 GiB and 4 GiB in a sparse file, written and read back at 64 bits.
TEST_F(FileManagerTest, ReadAndWriteBeyondFourGigabytes) {
    put(docs_ + QStringLiteral("/big"), "");
    // Both offsets exceed a signed 32-bit number, and the second exceeds an unsigned one too. Cut
    // to 32 bits, 4 GiB + 3 would turn into 3, and the write would land at the start of the file.
    constexpr qint64 kPastTwoGiB = (qint64(1) << 31) + 7;
    constexpr qint64 kPastFourGiB = (qint64(1) << 32) + 3;
    // The offset form of the write does not make a file, so the file has to exist beforehand. Its
    // unwritten parts read as zeros.
    ASSERT_TRUE(QFile::resize(docs_ + QStringLiteral("/big"), kPastFourGiB + 100));
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("two"), QStringLiteral("big"), kPastTwoGiB, 3));
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("four"), QStringLiteral("big"), kPastFourGiB, 4));

    // Starts one byte early and ends one byte late: the zeros on both sides show that the three
    // bytes landed exactly at their offset.
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("big"), kPastTwoGiB - 1, 5),
              QByteArray("\0two\0", 5));
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("big"), kPastFourGiB, 4), QByteArray("four"));
    // The file ends 100 bytes past the offset constant, so two bytes are left from +98 although
    // ten are asked for.
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("big"), kPastFourGiB + 98, 10),
              QByteArray(2, '\0'));
    EXPECT_EQ(fm_->readUserContentFromFile(QStringLiteral("big"), kPastFourGiB + 200, 10), QByteArray());
    EXPECT_FALSE(fm_->readUserContentFromFile(QStringLiteral("big"), qint64(-1), 1));
    EXPECT_EQ(fm_->getFileSizeUserContent(QStringLiteral("big")), kPastFourGiB + 100);
}

TEST_F(FileManagerTest, WriteAtAnOffsetIntoAnExistingFile) {
    put(docs_ + QStringLiteral("/f"), "0123456789");
    // The length is 3, so just "abc" of the six bytes is written, over places 2 to 4. The rest of
    // the file is neither cut nor moved.
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("abcdef"), QStringLiteral("f"), 2, 3));
    EXPECT_EQ(get(docs_ + QStringLiteral("/f")), QByteArray("01abc56789"));
    // Writing past the end fills the gap with zeros: ten old bytes, two zeros for places 10 and
    // 11, then the two new ones, 14 in all.
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("XY"), QStringLiteral("f"), 12, 2));
    EXPECT_EQ(get(docs_ + QStringLiteral("/f")), QByteArray("01abc56789\0\0XY", 14));

    // A missing file is left missing, and the call still succeeds.
    EXPECT_TRUE(fm_->writeUserContent(QByteArray("x"), QStringLiteral("missing"), 0, 1));
    EXPECT_FALSE(QFileInfo::exists(docs_ + QStringLiteral("/missing")));

    // Refused: bad lengths and offsets, absent data, and an item that exists but cannot be written.
    QDir().mkpath(docs_ + QStringLiteral("/dir"));
    // A length of 4 exceeds the three bytes given, and is refused rather than shortened.
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("abc"), QStringLiteral("f"), 0, 4));
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("abc"), QStringLiteral("f"), 0, -1));
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("abc"), QStringLiteral("f"), -1, 1));
    // Null data is refused even with a length of 0.
    EXPECT_FALSE(fm_->writeUserContent(QByteArray(), QStringLiteral("f"), 0, 0));
    EXPECT_FALSE(fm_->writeUserContent(QByteArray("abc"), QStringLiteral("dir"), 0, 3));
    // Still 14 bytes, so none of the refused calls has cut or extended the file.
    EXPECT_EQ(get(docs_ + QStringLiteral("/f")).size(), 14);
}

TEST_F(FileManagerTest, CopyRenameAndDelete) {
    put(appData_ + QStringLiteral("/src/a.txt"), "a");
    put(appData_ + QStringLiteral("/src/sub/b.txt"), "b");
    put(appData_ + QStringLiteral("/other"), "o");

    // Despite its name this call takes a folder as well, and copies it with everything below it.
    EXPECT_TRUE(fm_->copyFileAppDataFrom(QStringLiteral("src"), QStringLiteral("copy")));
    EXPECT_EQ(get(appData_ + QStringLiteral("/copy/sub/b.txt")), QByteArray("b"));
    EXPECT_TRUE(fm_->copyFileAppDataFrom(QStringLiteral("other"), QStringLiteral("other2")));
    EXPECT_TRUE(capture_.lines().isEmpty());
    // An existing target is neither replaced nor merged into.
    EXPECT_FALSE(fm_->copyFileAppDataFrom(QStringLiteral("other"), QStringLiteral("copy")));
    // A folder cannot be copied into its own subtree, where the copy would become part of what is
    // being copied.
    EXPECT_FALSE(fm_->copyFileAppDataFrom(QStringLiteral("src"), QStringLiteral("src/sub/deeper")));
    EXPECT_FALSE(fm_->copyFileAppDataFrom(QStringLiteral("other"), QStringLiteral("../escape")));
    // Three calls failed but two lines were logged: the target outside the root is refused
    // silently.
    ASSERT_EQ(capture_.lines().size(), 2);
    EXPECT_EQ(capture_.lines()[0], line("-[FileManager(private) copyItemFrom:to:]",
                                        QStringLiteral("Error copying file: File exists")));

    capture_.clear();
    EXPECT_TRUE(fm_->renameAppData(QStringLiteral("other2"), QStringLiteral("moved")));
    EXPECT_EQ(get(appData_ + QStringLiteral("/moved")), QByteArray("o"));
    // Renaming onto an existing item fails and keeps that item, whereas the plain POSIX rename
    // would replace the file.
    EXPECT_FALSE(fm_->renameAppData(QStringLiteral("moved"), QStringLiteral("other")));
    EXPECT_EQ(get(appData_ + QStringLiteral("/other")), QByteArray("o"));
    // A null path fails without a message, so the log holds just the line from the rename before
    // it.
    EXPECT_FALSE(fm_->renameAppData(QString(), QStringLiteral("x")));
    EXPECT_EQ(capture_.lines(), QStringList{line("-[FileManager(private) rename:to:]",
                                                 QStringLiteral("Error renaming file: File exists"))});

    capture_.clear();
    EXPECT_TRUE(fm_->deleteAppData(QStringLiteral("copy")));
    EXPECT_FALSE(QFileInfo::exists(appData_ + QStringLiteral("/copy")));
    // Deleting something that is already gone counts as a failure and is logged, so a second
    // delete of the same path does not succeed quietly.
    EXPECT_FALSE(fm_->deleteAppData(QStringLiteral("copy")));
    EXPECT_EQ(capture_.lines(),
              QStringList{line("-[FileManager(private) removeItemAt:]",
                               QStringLiteral("Error deleting: No such file or directory"))});

    // The empty path is the root: it goes with everything in it and is not made again.
    EXPECT_TRUE(fm_->deleteAppData(QString::fromLatin1("")));
    EXPECT_FALSE(QFileInfo::exists(appData_));
    EXPECT_FALSE(fm_->existsAppData(QString::fromLatin1("")));
    // Creating a file does not bring the root back, so after this delete the store can no longer
    // write application data. The user content root is not affected.
    EXPECT_FALSE(fm_->createFileAppData(QStringLiteral("f")));
    EXPECT_TRUE(QFileInfo(docs_).isDir());
}

TEST_F(FileManagerTest, CopyDirectoryWithAndWithoutSubfolders) {
    put(docs_ + QStringLiteral("/src/a.txt"), "a");
    put(docs_ + QStringLiteral("/src/b"), "b");
    put(docs_ + QStringLiteral("/src/sub/c"), "c");

    // With false, the files directly in the folder are copied and "sub" is left out, without an
    // empty folder in its place.
    EXPECT_TRUE(fm_->copyDirectoryUserContentFrom(QStringLiteral("src"), QStringLiteral("flat"), false));
    EXPECT_EQ(QDir(docs_ + QStringLiteral("/flat")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              (QStringList{QStringLiteral("a.txt"), QStringLiteral("b")}));
    EXPECT_TRUE(fm_->copyDirectoryUserContentFrom(QStringLiteral("src"), QStringLiteral("deep"), true));
    EXPECT_EQ(get(docs_ + QStringLiteral("/deep/sub/c")), QByteArray("c"));

    // An existing target and a source that is a file are refused silently here. The recursive copy
    // onto an existing target, further down, is the case that logs.
    EXPECT_FALSE(fm_->copyDirectoryUserContentFrom(QStringLiteral("src"), QStringLiteral("flat"), false));
    EXPECT_FALSE(fm_->copyDirectoryUserContentFrom(QStringLiteral("src/a.txt"), QStringLiteral("x"), true));
    EXPECT_TRUE(capture_.lines().isEmpty());
    EXPECT_FALSE(fm_->copyDirectoryUserContentFrom(QStringLiteral("src"), QStringLiteral("deep"), true));
    EXPECT_EQ(capture_.lines(), QStringList{line("-[FileManager(private) copyRecursivelyDirectory:to:]",
                                                 QStringLiteral("Error copying file: File exists"))});
}

TEST_F(FileManagerTest, SizesAndTimes) {
    put(appData_ + QStringLiteral("/d/f1"), "12345");
    put(appData_ + QStringLiteral("/d/sub/f2"), "123");
    QDir().mkpath(appData_ + QStringLiteral("/empty"));
    // The size that the file system reports for the folder entry "sub" differs between systems, so
    // it is read here rather than written as a fixed number.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(appData_ + QStringLiteral("/d/sub")).constData(), &st), 0);

    EXPECT_EQ(fm_->getFileSizeAppData(QStringLiteral("d/f1")), 5);
    // The files give 5 + 3 = 8 bytes, and the entry of the subfolder is added. The entry of the
    // folder asked about is not counted, which is why an empty folder has size 0.
    EXPECT_EQ(fm_->getDirectorySizeAppData(QStringLiteral("d")), 8 + st.st_size);
    EXPECT_EQ(fm_->getDirectorySizeAppData(QStringLiteral("empty")), 0);
    // A file and a missing path both give -1 without a message, unlike the size of a missing file,
    // which is logged below.
    EXPECT_EQ(fm_->getDirectorySizeAppData(QStringLiteral("d/f1")), -1);
    EXPECT_EQ(fm_->getDirectorySizeAppData(QStringLiteral("missing")), -1);
    EXPECT_TRUE(capture_.lines().isEmpty());

    QFile f(appData_ + QStringLiteral("/d/f1"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The time ends in 750 milliseconds. The result is in whole seconds with the fraction dropped;
    // rounding would give 1'700'000'001.
    ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(1'700'000'000'750LL),
                              QFileDevice::FileModificationTime));
    f.close();
    EXPECT_EQ(fm_->getModifiedTimestampAppData(QStringLiteral("d/f1")), 1'700'000'000);

    EXPECT_EQ(fm_->getFileSizeAppData(QStringLiteral("missing")), -1);
    EXPECT_EQ(fm_->getModifiedTimestampAppData(QStringLiteral("missing")), -1);
    EXPECT_EQ(
        capture_.lines(),
        (QStringList{line("-[FileManager(private) getFileSize:]",
                          QStringLiteral("Error getting attributes for file: No such file or directory")),
                     line("-[FileManager(private) getModifiedTimestamp:]",
                          QStringLiteral("Error getting attributes: No such file or directory"))}));
}

TEST_F(FileManagerTest, NamesAndPathsOfItems) {
    put(docs_ + QStringLiteral("/top.txt"), "t");
    put(docs_ + QStringLiteral("/a/b/f.txt"), "f");
    struct Case {
        const char* path;
        const char* name;
        const char* parent;
    };
    // For a file the path is that of its folder, relative to the root and empty at the top level.
    // For a folder it is the given path itself, with its trailing slash if it had one, while the
    // name comes without the slash.
    const Case cases[] = {
        {"top.txt", "top.txt", ""},
        {"a/b/f.txt", "f.txt", "a/b"},
        {"a/b", "b", "a/b"},
        {"a/b/", "b", "a/b/"},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(fm_->getNameUserContent(path), QString::fromUtf8(c.name)) << c.path;
        EXPECT_EQ(fm_->getPathUserContent(path), QString::fromUtf8(c.parent)) << c.path;
        // Empty and null differ here: empty means the item lies directly in the root, and null, as
        // checked for "nope", means there is no such item.
        EXPECT_FALSE(fm_->getPathUserContent(path).isNull());
    }
    EXPECT_EQ(fm_->getSystemPathUserContent(QStringLiteral("a/b/f.txt")),
              docs_ + QStringLiteral("/a/b/f.txt"));
    EXPECT_TRUE(fm_->getNameUserContent(QStringLiteral("nope")).isNull());
    EXPECT_TRUE(fm_->getPathUserContent(QStringLiteral("nope")).isNull());
    EXPECT_TRUE(fm_->getSystemPathUserContent(QStringLiteral("nope")).isNull());
}

TEST_F(FileManagerTest, Listings) {
    put(appData_ + QStringLiteral("/d/f"), "");
    put(appData_ + QStringLiteral("/d/s/g"), "");
    QDir().mkpath(appData_ + QStringLiteral("/d/s/t"));
    // Names come sorted and relative to the folder that was listed, so deeper items read "s/g" and
    // not "d/s/g".
    const QStringList all{QStringLiteral("f"), QStringLiteral("s")};
    const QStringList deep{QStringLiteral("f"), QStringLiteral("s"), QStringLiteral("s/g"),
                           QStringLiteral("s/t")};

    EXPECT_EQ(fm_->getSubFilesAndDirsAppData(QStringLiteral("d"), false), all);
    EXPECT_EQ(fm_->getSubFilesAndDirsAppData(QStringLiteral("d"), true), deep);
    EXPECT_EQ(fm_->getSubFilesAppData(QStringLiteral("d"), true),
              (QStringList{QStringLiteral("f"), QStringLiteral("s/g")}));
    // A slash at either end of the path changes neither the result nor the names in it.
    EXPECT_EQ(fm_->getSubDirsAppData(QStringLiteral("/d/"), true),
              (QStringList{QStringLiteral("s"), QStringLiteral("s/t")}));
    EXPECT_EQ(fm_->getSubDirsAppData(QString::fromLatin1(""), false), QStringList{QStringLiteral("d")});
    EXPECT_TRUE(capture_.lines().isEmpty());

    // Files and folders asked for separately still log under the name of the combined listing
    // call. The expected lines depend on that.
    EXPECT_FALSE(fm_->getSubFilesAppData(QStringLiteral("d/f"), false));
    EXPECT_FALSE(fm_->getSubDirsUserContent(QStringLiteral("missing"), false));
    EXPECT_EQ(
        capture_.lines(),
        (QStringList{line("-[FileManager getSubFilesAndDirsAppData:recursively:]",
                          QStringLiteral("Could not get subdirectories because path is not a directory")),
                     line("-[FileManager getSubFilesAndDirsUserContent:recursively:]",
                          QStringLiteral("Could not get subdirectories because path is not a directory"))}));
}

TEST_F(FileManagerTest, NameFilters) {
    // The names cover an extension in the middle, no extension at all, one base name with several
    // endings, and the same file name again in a subfolder.
    for (const char* name : {"a.txt", "b.txt.bak", "README", "c.log", "a", "a.log", "s/a.txt"}) {
        put(docs_ + QStringLiteral("/f/") + QString::fromUtf8(name), "");
    }
    struct Case {
        const char* filter;
        bool recursive;
        QStringList expected;
    };
    // "*.txt" accepts ".txt" anywhere in a name, so "b.txt.bak" passes. "a.*" also takes the bare
    // "a", but not "s/a.txt" when recursive, because the start is compared with the relative path
    // and not with the last name. "*.*" lets through names without a dot too. Capitals sort before
    // small letters.
    const Case cases[] = {
        {"*.txt", false, {QStringLiteral("a.txt"), QStringLiteral("b.txt.bak")}},
        {"a.*", false, {QStringLiteral("a"), QStringLiteral("a.log"), QStringLiteral("a.txt")}},
        {"a.*", true, {QStringLiteral("a"), QStringLiteral("a.log"), QStringLiteral("a.txt")}},
        {"*.*",
         true,
         {QStringLiteral("README"), QStringLiteral("a"), QStringLiteral("a.log"), QStringLiteral("a.txt"),
          QStringLiteral("b.txt.bak"), QStringLiteral("c.log"), QStringLiteral("s/a.txt")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fm_->getSubFilesUserContent(QStringLiteral("f"), QString::fromUtf8(c.filter), c.recursive),
                  c.expected)
            << c.filter << " " << c.recursive;
    }
    EXPECT_TRUE(capture_.lines().isEmpty());

    // None of these has the form of a star, a dot and an extension, or a name, a dot and a star:
    // "*" lacks the dot, "a.txt" lacks the star, and "*.txt.bak" has a second dot.
    for (const char* invalid : {"*", "a.txt", "*.txt.bak", "txt"}) {
        capture_.clear();
        EXPECT_FALSE(fm_->getSubFilesUserContent(QStringLiteral("f"), QString::fromUtf8(invalid), false))
            << invalid;
        EXPECT_EQ(capture_.lines(),
                  QStringList{line("-[FileManager getSubFilesUserContent:withFilter:recursively:]",
                                   QStringLiteral("Invalid filter"))});
        capture_.clear();
        // The form that also takes a time refuses the same filters but logs nothing.
        EXPECT_FALSE(fm_->getSubFilesUserContent(QStringLiteral("f"), 0, QString::fromUtf8(invalid), false));
        EXPECT_TRUE(capture_.lines().isEmpty());
    }
}

TEST_F(FileManagerTest, ModifiedSinceKeepsItemsAtOrAfterTheTime) {
    // Takes milliseconds, whereas the store is asked in seconds. The file has to be open for its
    // time to be set.
    const auto setTime = [](const QString& path, qint64 msecs) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(msecs), QFileDevice::FileModificationTime));
    };
    put(appData_ + QStringLiteral("/d/old.txt"), "");
    put(appData_ + QStringLiteral("/d/exact.txt"), "");
    put(appData_ + QStringLiteral("/d/new.log"), "");
    // Its time is left alone: it was made just now, long after the limit, and therefore stays in
    // the listings.
    QDir().mkpath(appData_ + QStringLiteral("/d/sub"));
    // One second before the limit. The next file is set exactly on it, which counts as modified
    // since, and the last one 500 seconds after it.
    setTime(appData_ + QStringLiteral("/d/old.txt"), 999'999'999'000LL);
    setTime(appData_ + QStringLiteral("/d/exact.txt"), 1'000'000'000'000LL);
    setTime(appData_ + QStringLiteral("/d/new.log"), 1'000'000'500'000LL);
    const qint32 since = 1'000'000'000;

    EXPECT_EQ(fm_->getSubFilesAppData(QStringLiteral("d"), since, false),
              (QStringList{QStringLiteral("exact.txt"), QStringLiteral("new.log")}));
    EXPECT_EQ(fm_->getSubFilesAndDirsAppData(QStringLiteral("d"), since, false),
              (QStringList{QStringLiteral("exact.txt"), QStringLiteral("new.log"), QStringLiteral("sub")}));
    EXPECT_EQ(fm_->getSubDirsAppData(QStringLiteral("d"), since, false), QStringList{QStringLiteral("sub")});
    // The time and the name filter both have to hold: "old.txt" fails the first and "new.log" the
    // second.
    EXPECT_EQ(fm_->getSubFilesAppData(QStringLiteral("d"), since, QStringLiteral("*.txt"), false),
              QStringList{QStringLiteral("exact.txt")});
    EXPECT_TRUE(capture_.lines().isEmpty());
}

TEST_F(FileManagerTest, VolumeSizes) {
    // Free space on the volume may change between these calls, so ranges are checked and no exact
    // sum.
    const qint64 total = fm_->getTotalSizeUserContent();
    const qint64 available = fm_->getAvailableSizeUserContent();
    const qint64 used = fm_->getUsedSizeUserContent();
    EXPECT_GT(total, 0);
    EXPECT_GE(available, 0);
    EXPECT_GE(used, 0);
    EXPECT_LE(used, total);
    EXPECT_TRUE(capture_.lines().isEmpty());

    // Deleting the root leaves no item whose volume could be asked about, which makes the size
    // calls fail.
    ASSERT_TRUE(fm_->deleteAppData(QString::fromLatin1("")));
    EXPECT_EQ(fm_->getUsedSizeAppData(), -1);
    // The used size is worked out from the total and the available size. Both are asked for even
    // when the first has failed, and both log under their own names, in this order.
    ASSERT_EQ(capture_.lines().size(), 2);
    EXPECT_TRUE(capture_.lines()[0].startsWith(
        QStringLiteral("ERROR -[FileManager getTotalSizeAppData] Error getting file system attributes: ")));
    EXPECT_TRUE(capture_.lines()[1].startsWith(QStringLiteral(
        "ERROR -[FileManager getAvailableSizeAppData] Error getting file system attributes: ")));
}

TEST_F(FileManagerTest, MimeTypeOfUserContent) {
    put(docs_ + QStringLiteral("/note.txt"), "hello");
    put(docs_ + QStringLiteral("/doc.pdf"), "%PDF-");
    QDir().mkpath(docs_ + QStringLiteral("/folder"));
    EXPECT_EQ(fm_->getMimeTypeUserContent(QStringLiteral("note.txt")), QStringLiteral("text/plain"));
    EXPECT_EQ(fm_->getMimeTypeUserContent(QStringLiteral("doc.pdf")), QStringLiteral("application/pdf"));
    // A missing file gives a null text silently, whereas the folder below is logged as a read
    // error with the path as it was given.
    EXPECT_TRUE(fm_->getMimeTypeUserContent(QStringLiteral("missing.txt")).isNull());
    EXPECT_TRUE(capture_.lines().isEmpty());
    EXPECT_TRUE(fm_->getMimeTypeUserContent(QStringLiteral("folder")).isNull());
    EXPECT_EQ(capture_.lines(),
              QStringList{line("-[FileManager getMimeTypeUserContent:]",
                               QStringLiteral("Error reading file folder: Is a directory"))});
}
