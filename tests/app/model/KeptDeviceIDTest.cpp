#include "app/model/KeptDeviceID.h"

#include "platform/OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <functional>
#include <gtest/gtest.h>

namespace sondrel::test {
namespace {

using tavmesh::platform::OwnerOnlyFile;

QString fileIn(const QString& folder, const char* name) {
    return folder + QLatin1Char('/') + QLatin1String(name);
}

bool copyFile(const QString& from, const QString& to, const char* name) {
    return QFile::copy(fileIn(from, name), fileIn(to, name));
}

// A device id belongs to the folder and the machine it was kept for: the folder keeps it, a copy
// of the folder elsewhere makes one of its own, and an id kept before there were homes stays.
TEST(KeptDeviceID, AFolderKeepsItsIdAndACopyElsewhereMakesItsOwn) {
    QTemporaryDir dir;
    const QString original = dir.filePath("anna");
    ASSERT_TRUE(QDir().mkpath(original));
    QString error;
    const QString id = KeptDeviceID::readOrMake(original, &error);
    ASSERT_FALSE(QUuid::fromString(id).isNull()) << error.toStdString();

    struct Case {
        const char* what;
        std::function<void(const QString& folder)> prepare; // the folder, made empty
        bool keepsTheId;
    };
    const Case cases[] = {
        {"the same folder again", {}, true},
        {"a copy in another folder",
         [&](const QString& folder) {
             ASSERT_TRUE(copyFile(original, folder, KeptDeviceID::kFile));
             ASSERT_TRUE(copyFile(original, folder, KeptDeviceID::kHomeFile));
         },
         false},
        {"an id kept before there were homes",
         [&](const QString& folder) { ASSERT_TRUE(copyFile(original, folder, KeptDeviceID::kFile)); }, true},
        {"an id kept for another machine",
         [&](const QString& folder) {
             ASSERT_TRUE(copyFile(original, folder, KeptDeviceID::kFile));
             ASSERT_TRUE(OwnerOnlyFile::write(fileIn(folder, KeptDeviceID::kHomeFile), "0123abcd\n"));
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        QString folder = original;
        if (c.prepare) {
            folder = dir.filePath(QStringLiteral("case%1").arg(++n));
            ASSERT_TRUE(QDir().mkpath(folder));
            c.prepare(folder);
        }
        const QString now = KeptDeviceID::readOrMake(folder, &error);
        ASSERT_FALSE(QUuid::fromString(now).isNull()) << c.what;
        EXPECT_EQ(now == id, c.keepsTheId) << c.what;
        // Whatever it found, the folder now keeps its id for itself.
        EXPECT_EQ(KeptDeviceID::readOrMake(folder, &error), now) << c.what;
    }
    EXPECT_EQ(KeptDeviceID::readOrMake(original, &error), id) << "the original is left as it was";
}

} // namespace
} // namespace sondrel::test
