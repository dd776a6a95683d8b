/*
 * Works out the program's folders, trying an override first, then environment variables where the
 * folder has them, then a default. Nothing is cached, so a change of override shows at the next
 * call. Overrides sit in one process-wide array behind a mutex, and the other folders and resource
 * paths are built by calling these same lookups, so they follow an override too. No folder is
 * created here.
 */
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <array>
#include <mutex>

namespace tavmesh::platform {

namespace {

constexpr auto kAppDataRelative = "Tavmesh/AppData";

// Made on first use, so code that runs during static initialisation can call in already.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}

// Indexed by the value of Paths::Kind, so a new kind needs a larger array. Touch it only with
// overrideMutex held.
std::array<QString, 4>& overrides() {
    static std::array<QString, 4> o;
    return o;
}

QString overrideFor(Paths::Kind kind) {
    std::lock_guard lock(overrideMutex());
    // The copy is made while the lock is held, so callers never see a text being changed.
    return overrides()[static_cast<size_t>(kind)];
}

// An unset variable and an empty one both give null, so the lookup moves on. A value such as
// /srv/data/ comes back as /srv/data.
QString fromEnv(const char* name) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString() : QDir::cleanPath(value);
}

QString homeDir() {
    return QDir::homePath();
}

} // namespace

QString Paths::applicationSupportDir() {
    if (QString o = overrideFor(Kind::ApplicationSupport); !o.isNull()) {
        return o;
    }
    if (QString e = fromEnv("TAVMESH_APP_SUPPORT_DIR"); !e.isNull()) {
        return e;
    }
    if (QString e = fromEnv("XDG_DATA_HOME"); !e.isNull()) {
        return e;
    }
    return homeDir() + QStringLiteral("/.local/share");
}

QString Paths::appDataRoot() {
    return applicationSupportDir() + QLatin1Char('/') + QLatin1String(kAppDataRelative);
}

QString Paths::documentsDir() {
    if (QString o = overrideFor(Kind::Documents); !o.isNull()) {
        return o;
    }
    if (QString e = fromEnv("TAVMESH_DOCUMENTS_DIR"); !e.isNull()) {
        return e;
    }
    if (QString e = fromEnv("XDG_DOCUMENTS_DIR"); !e.isNull()) {
        return e;
    }
    return homeDir() + QStringLiteral("/Documents");
}

QString Paths::programDir() {
    if (QString o = overrideFor(Kind::Program); !o.isNull()) {
        return o;
    }
    // Qt knows the folder only once the application object exists; before that the kernel's link
    // to the executable is read and its last part cut off, so /opt/tav/bin/app gives /opt/tav/bin.
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationDirPath();
    }
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

QString Paths::resourcesDir() {
    if (QString o = overrideFor(Kind::Resources); !o.isNull()) {
        return o;
    }
    if (QString e = fromEnv("TAVMESH_RESOURCES_DIR"); !e.isNull()) {
        return e;
    }
    const QString besideProgram = programDir() + QStringLiteral("/resources");
    // Only this folder is checked for being there; an override or variable is taken as given.
    if (QFileInfo(besideProgram).isDir()) {
        return besideProgram;
    }
#ifdef TAVMESH_SOURCE_RESOURCES_DIR
    return QStringLiteral(TAVMESH_SOURCE_RESOURCES_DIR);
#else
    return besideProgram;
#endif
}

QString Paths::resourcePath(const QString& name, const QString& type) {
    // A slash in either part could lead out of the resources folder, so such a name finds nothing.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || type.contains(QLatin1Char('/'))) {
        return {};
    }
    QString file = name;
    // No type means no dot: icon and png give icon.png, icon alone gives icon.
    if (!type.isEmpty()) {
        file += QLatin1Char('.') + type;
    }
    const QString path = resourcesDir() + QLatin1Char('/') + file;
    return QFileInfo(path).isFile() ? path : QString();
}

void Paths::setOverride(Kind kind, const QString& dir) {
    std::lock_guard lock(overrideMutex());
    // Null stays null, as that is what the lookups take for no override.
    overrides()[static_cast<size_t>(kind)] = dir.isNull() ? QString() : QDir::cleanPath(dir);
}

} // namespace tavmesh::platform
