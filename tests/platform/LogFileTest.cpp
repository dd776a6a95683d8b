/*
 * Checks the size limit, rotation and file access rules of LogFile. An append that would take the
 * file past its limit first moves it to a single rotated file beside it, replacing the one before.
 * The tests look at the files on disk after each append, by content, size and permissions, so
 * lines must be written out by the time append returns.
 */
#include "platform/log/LogFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using tavmesh::platform::LogFile;

namespace {

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same
// here.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(LogFile, RotatesAtItsLimitKeepingTheFileBeforeAndNoMore) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sondrel.log");
    const QString rotated = path + QLatin1String(LogFile::kRotatedSuffix);
    QString error;
    auto file = LogFile::open(path, 100, &error);
    ASSERT_TRUE(file) << error.toStdString();
    for (int i = 0; i < 40; ++i) {
        // 28 bytes with the line break: three to a file.
        ASSERT_TRUE(file->append(
            QStringLiteral("line %1 of the talk .......").arg(i, 2, 10, QLatin1Char('0')).toUtf8()));
        EXPECT_LE(QFileInfo(path).size(), 100);
        EXPECT_LE(QFileInfo(rotated).size(), 100);
    }
    const QByteArray now = contents(path);
    const QByteArray before = contents(rotated);
    EXPECT_TRUE(now.endsWith("line 39 of the talk .......\n")) << now.constData();
    EXPECT_TRUE(before.endsWith("line 38 of the talk .......\n")) << "the lines just before, whole";
    EXPECT_FALSE(QFile::exists(rotated + QLatin1String(LogFile::kRotatedSuffix)));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(LogFile, ALineLongerThanTheLimitGoesWholeIntoAFileOfItsOwn) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sondrel.log");
    auto file = LogFile::open(path, 50, nullptr);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("short"));
    const QByteArray longLine(120, 'x');
    ASSERT_TRUE(file->append(longLine));
    // The line and its break take 121 bytes against a limit of 50. It is neither cut nor refused;
    // "short" is rotated away first.
    EXPECT_EQ(contents(path), longLine + '\n');
    EXPECT_EQ(contents(path + QLatin1String(LogFile::kRotatedSuffix)), "short\n");
}

TEST(LogFile, AppendsToTheFileOfTheRunBeforeAndCountsItsSize) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sondrel.log");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 96 bytes in all. "next run" and its break add 9, which makes 105 and forces the
        // rotation; a count starting from zero would have appended to the old file.
        f.write(QByteArray(95, 'o') + '\n');
    }
    auto file = LogFile::open(path, 100, nullptr);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("next run"));
    EXPECT_EQ(contents(path), "next run\n") << "the old file was full: rotated first";
    EXPECT_EQ(contents(path + QLatin1String(LogFile::kRotatedSuffix)).size(), 96);
}

TEST(LogFile, AFileOthersCouldReadIsMadeOwnerOnlyAndALinkInItsPlaceIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sondrel.log");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    auto file = LogFile::open(path, 100, nullptr);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("after"));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    file.reset();

    const QString elsewhere = dir.filePath("elsewhere.txt");
    const QString linked = dir.filePath("linked.log");
    // The link's target does not exist, so an open that followed the link would create it, and the
    // last check would see that.
    ASSERT_TRUE(QFile::link(elsewhere, linked));
    QString error;
    EXPECT_FALSE(LogFile::open(linked, 100, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("symbolic link"))) << error.toStdString();
    EXPECT_FALSE(QFile::exists(elsewhere)) << "nothing made through the link";
}

TEST(LogFile, AFolderThatCannotBeWrittenIsToldNotCrashedOn) {
    QString error;
    EXPECT_FALSE(LogFile::open(QStringLiteral("/nonexistent-folder/sondrel.log"), 100, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent-folder/sondrel.log"))) << error.toStdString();
}

} // namespace
