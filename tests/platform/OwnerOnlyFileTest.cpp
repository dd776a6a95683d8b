/*
 * Runs OwnerOnlyFile on real files in a temporary folder and checks both the result and what is
 * left on disk: permission bits, bytes and neighbouring files. Small helpers set up the starting
 * state and read it back with plain system and Qt calls, so the checks do not lean on the class
 * under test. A table of starting states and modes covers opening; the later tests cover files of
 * another user, writing, saving and making folders. Some run under a harsh umask, which belongs to
 * the whole process and is put back before the results are read.
 */
#include "platform/OwnerOnlyFile.h"

#include "platform/log/LogSink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::platform {
namespace {

using Mode = OwnerOnlyFile::Mode;

// Uses lstat, so for a link this is the link's own mode and not that of its target. The mask 07777
// drops the file type and keeps the permission bits. A missing path gives 0, so comparing before
// and after also notices a file that has newly appeared.
mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The mode is set by chmod after the bytes are written, so the umask has no say in it and a mode
// such as 0400 does not block the write itself.
void writeFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// The target need not exist, which the case of a link to nothing relies on.
void link(const QString& target, const QString& path) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

TEST(OwnerOnlyFile, OpensOnlyARegularFileOfOursAndMakesItOwnerOnly) {
    struct Case {
        const char* name;
        // path: where the file is opened; other: a file beside it that is not ours to change.
        std::function<void(const QString& path, const QString& other)> prepare;
        Mode mode;
        int refusedWith;              // 0: opened
        bool created;                 // when opened
        QByteArray contentsAfterOpen; // of path, when opened
    };
    const auto nothing = [](const QString&, const QString&) {};
    const auto ours = [](const QString& path, const QString&) { writeFile(path, "kept", 0600); };
    const auto linked = [](const QString& path, const QString& other) { link(other, path); };
    const std::vector<Case> cases = {
        {"a new file", nothing, Mode::OpenOrCreate, 0, true, ""},
        {"an owner-only file", ours, Mode::OpenOrCreate, 0, false, "kept"},
        {"a file others could read and write",
         [](const QString& path, const QString&) { writeFile(path, "kept", 0666); }, Mode::OpenOrCreate, 0,
         false, "kept"},
        {"a file its owner could not write",
         [](const QString& path, const QString&) { writeFile(path, "kept", 0400); }, Mode::ReadExisting, 0,
         false, "kept"},
        {"replaced", ours, Mode::Replace, 0, false, ""},
        {"a link to another file", linked, Mode::OpenOrCreate, ELOOP, false, ""},
        {"a link to another file, to be replaced", linked, Mode::Replace, ELOOP, false, ""},
        {"a link to another file, to be read", linked, Mode::ReadExisting, ELOOP, false, ""},
        {"a link to nothing yet",
         [](const QString& path, const QString& other) { link(other + ".absent", path); }, Mode::OpenOrCreate,
         ELOOP, false, ""},
        {"a folder", [](const QString& path, const QString&) { ASSERT_TRUE(QDir().mkdir(path)); },
         Mode::OpenOrCreate, EISDIR, false, ""},
        {"a pipe, read without blocking",
         [](const QString& path, const QString&) {
             // Nobody opens this pipe for writing. A blocking open for reading would wait for a
             // writer and hang the test, so getting EINVAL back also shows that open did not wait.
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         },
         Mode::ReadExisting, EINVAL, false, ""},
        {"something there already, for a new file", ours, Mode::CreateNew, EEXIST, false, ""},
        {"nothing there, to be read", nothing, Mode::ReadExisting, ENOENT, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath("secret");
        const QString other = QDir(dir.path()).filePath("other");
        writeFile(other, "other's", 0644);
        c.prepare(path, other);
        LogCapture log;
        // Taken after prepare and before open, so it is the mode that open finds: 0 when nothing
        // is there.
        const mode_t before = modeOf(path);
        const OwnerOnlyFile file = OwnerOnlyFile::open(path, c.mode);
        if (c.refusedWith != 0) {
            EXPECT_FALSE(file.isOpen());
            EXPECT_EQ(file.errorNumber(), c.refusedWith) << file.error().toStdString();
            EXPECT_TRUE(file.error().contains(path));
            EXPECT_EQ(modeOf(path), before) << "what was there is left as it was";
        } else {
            ASSERT_TRUE(file.isOpen()) << file.error().toStdString();
            EXPECT_EQ(file.created(), c.created);
            EXPECT_EQ(modeOf(path), 0600u);
            EXPECT_EQ(contents(path), c.contentsAfterOpen);
            // The bits 077 are the rights of group and others. For 0666 they leave 066, so a log
            // line is expected; 0400 leaves 0, so its change to 0600 brings no such line, and
            // neither does a new file, where before is 0.
            EXPECT_EQ(log.contains("made owner-only"), (before & 077) != 0) << "wider rights are logged";
        }
        EXPECT_EQ(modeOf(other), 0644u) << "nothing reached through a link";
        EXPECT_EQ(contents(other), "other's");
        // Creating a file through the dangling link would have made this one.
        EXPECT_FALSE(QFileInfo::exists(other + ".absent"));
    }
}

TEST(OwnerOnlyFile, RefusesAFileOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    // Whatever it is: a folder of theirs is theirs before it is no file.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath("secret");
        if (folder) {
            ASSERT_TRUE(QDir().mkdir(path));
        } else {
            writeFile(path, "theirs", 0600);
        }
        // Ownership is given away last, once the file or folder is complete.
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        const OwnerOnlyFile file = OwnerOnlyFile::open(path, Mode::OpenOrCreate);
        EXPECT_FALSE(file.isOpen());
        // With the same mode, a folder of our own gives EISDIR in the table above; EPERM here
        // shows that the owner is checked before the kind. The kernel would let root open the
        // file, so the refusal does not come from its permission bits.
        EXPECT_EQ(file.errorNumber(), EPERM);
        EXPECT_EQ(file.error(), path + QStringLiteral(" belongs to another user: refused"));
    }
}

TEST(OwnerOnlyFile, WritesAWholeFileAndReadsItBack) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("key.pem");
    // A file created with mode 0600 under this mask comes out as 0600 & ~0277 = 0400, which its
    // owner could not open for writing a second time. The mode therefore has to be set explicitly
    // on the file.
    const mode_t mask = ::umask(0277);
    // The second text is shorter than the first, so bytes left over from the first would show up
    // as a size of 13 instead of 6.
    const bool written = OwnerOnlyFile::write(path, "first, longer") && OwnerOnlyFile::write(path, "second");
    ::umask(mask);
    // Checked only once the umask is back, because a failing ASSERT leaves the test at once and
    // would let the mask leak into later tests.
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(path), 0600u) << "whatever the umask";
    OwnerOnlyFile file = OwnerOnlyFile::open(path, Mode::ReadExisting);
    EXPECT_EQ(file.sizeAtOpen(), 6);
    EXPECT_EQ(file.read(100), "second");
    EXPECT_EQ(file.read(100), "");
    // At the end of the file read gives an empty array that is not null, so a caller can tell it
    // from a null one.
    EXPECT_FALSE(file.read(100).isNull());
}

// Sets a umask for the life of the object.
class Umask {
public:
    // The umask call returns the mask it replaces, so one call sets the new mask and saves the old
    // one. The destructor puts it back even when an ASSERT leaves the scope early.
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

TEST(OwnerOnlyFile, SavesAWholeNewFileInPlaceWhateverTheUmask) {
    // Mask 022 leaves 0600 as it is, while 0277 would cut it to 0400, so only the second shows
    // whether save sets the mode itself.
    for (const mode_t mask : {mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath("defaults.plist");
        writeFile(path, "old, longer than the new", 0644);
        {
            const Umask umask(mask);
            ASSERT_TRUE(OwnerOnlyFile::save(path, "new"));
        }
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(contents(path), "new");
        // The old file is replaced under its own name, and a temporary file used on the way must
        // be gone by now.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"defaults.plist"})
            << "nothing left beside it";
    }
}

TEST(OwnerOnlyFile, SavingRefusesALinkInTheFilesPlace) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("defaults.plist");
    const QString other = QDir(dir.path()).filePath("other");
    writeFile(other, "other's", 0644);
    link(other, path);
    QString error;
    EXPECT_FALSE(OwnerOnlyFile::save(path, "new", &error));
    EXPECT_EQ(error, QString::fromLatin1(OwnerOnlyFile::kLinkRefused).arg(path));
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(contents(other), "other's");
    EXPECT_EQ(modeOf(other), 0644u);
    // The filter QDir::System adds entries such as broken links and pipes, so the count of 2, the
    // link and its target, would also catch leftovers of that kind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), 2);
}

TEST(OwnerOnlyFile, MakesTheFoldersItNeedsOwnerOnlyAndKeepsThoseThere) {
    QTemporaryDir dir;
    const QString kept = QDir(dir.path()).filePath("kept");
    ASSERT_TRUE(QDir().mkdir(kept));
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0755), 0);
    const QString deep = kept + QStringLiteral("/a/b/c");
    {
        // Under this mask a folder made with 0700 gets only 0500, and a user other than root could
        // not make the next one inside it. Each level needs its full mode before the level below
        // is made.
        const Umask umask(0277);
        ASSERT_TRUE(OwnerOnlyFile::makeFolder(deep));
        ASSERT_TRUE(OwnerOnlyFile::makeFolder(deep)) << "a folder there already is fine";
    }
    for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_EQ(modeOf(kept + QLatin1String(made)), 0700u) << made;
    }
    EXPECT_EQ(modeOf(kept), 0755u) << "its owner's choice";

    const QString file = QDir(dir.path()).filePath("file");
    writeFile(file, "", 0600);
    QString error;
    // A plain file stands where a parent folder is needed; the error text names it.
    EXPECT_FALSE(OwnerOnlyFile::makeFolder(file + QStringLiteral("/below"), &error));
    EXPECT_TRUE(error.contains(file)) << error.toStdString();
    // With MustExist only the last folder is made, and it must be new: the same path that was
    // accepted above now fails with EEXIST. Below, the parent x is missing, so the call fails with
    // ENOENT instead of making x.
    EXPECT_FALSE(OwnerOnlyFile::makeFolder(deep, nullptr, OwnerOnlyFile::Parents::MustExist));
    // Read straight after the call, before another one can change errno.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(
        OwnerOnlyFile::makeFolder(kept + QStringLiteral("/x/y"), nullptr, OwnerOnlyFile::Parents::MustExist));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace tavmesh::platform
