/*
 * Checks where Paths looks for its folders: an override set in the program wins over the TAVMESH
 * variables, and those over the XDG settings and the defaults under the home folder. Overrides and
 * environment are state of the whole process, so the order of setting, reading and unsetting
 * matters in each test. Resource lookup runs against a real temporary folder.
 */
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using tavmesh::platform::Paths;

TEST(Paths, EnvironmentThenXdgDefaults) {
    qputenv("TAVMESH_APP_SUPPORT_DIR", "/tmp/tav-support");
    qputenv("TAVMESH_DOCUMENTS_DIR", "/tmp/tav-docs/");
    EXPECT_EQ(Paths::applicationSupportDir(), QStringLiteral("/tmp/tav-support"));
    EXPECT_EQ(Paths::appDataRoot(), QStringLiteral("/tmp/tav-support/Tavmesh/AppData"));
    // The slash at the end of the variable is dropped, so a caller can append "/name" without
    // doubling it.
    EXPECT_EQ(Paths::documentsDir(), QStringLiteral("/tmp/tav-docs"));

    qunsetenv("TAVMESH_APP_SUPPORT_DIR");
    qunsetenv("TAVMESH_DOCUMENTS_DIR");
    qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
    // The machine running the test may have this set, which could change the Documents default
    // checked below.
    qunsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(Paths::applicationSupportDir(), QStringLiteral("/tmp/xdg-data"));
    EXPECT_EQ(Paths::documentsDir(), QDir::homePath() + QStringLiteral("/Documents"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Paths::applicationSupportDir(), QDir::homePath() + QStringLiteral("/.local/share"));
}

TEST(Paths, OverrideWinsOverEnvironment) {
    qputenv("TAVMESH_DOCUMENTS_DIR", "/tmp/env-docs");
    Paths::setOverride(Paths::Kind::Documents, QStringLiteral("/tmp/override-docs"));
    EXPECT_EQ(Paths::documentsDir(), QStringLiteral("/tmp/override-docs"));
    // A null string takes the override away and the environment counts again.
    Paths::setOverride(Paths::Kind::Documents, QString());
    EXPECT_EQ(Paths::documentsDir(), QStringLiteral("/tmp/env-docs"));
    qunsetenv("TAVMESH_DOCUMENTS_DIR");
}

TEST(Paths, ResourcePathFindsOnlyExistingFilesInTheResourcesFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Paths::setOverride(Paths::Kind::Resources, dir.path());
    QFile f(dir.path() + QStringLiteral("/BrenhavenCA.pem"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(Paths::resourcePath(QStringLiteral("BrenhavenCA"), QStringLiteral("pem")),
              dir.path() + QStringLiteral("/BrenhavenCA.pem"));
    // A missing file gives a null string and not a path that leads nowhere.
    EXPECT_TRUE(Paths::resourcePath(QStringLiteral("Missing"), QStringLiteral("pem")).isNull());
    EXPECT_TRUE(Paths::resourcePath(QStringLiteral("../etc/passwd"), QString()).isNull());
}
