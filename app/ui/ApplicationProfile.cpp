#include "app/ui/ApplicationProfile.h"

#include "app/ui/NameCheck.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace sondrel {

namespace {

QString& currentProfile() {
    static QString name;
    return name;
}

QString& currentFolder() {
    static QString folder;
    return folder;
}

QString& currentDeviceID() {
    static QString id;
    return id;
}

constexpr qint64 kMaxDeviceIDFileSize = 256;

QString readOrMakeDeviceID(const QString& folder, QString* error) {
    const QString path = folder + QLatin1Char('/') + QLatin1String(ApplicationProfile::kDeviceIDFile);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(file.read(kMaxDeviceIDFileSize)).trimmed();
        if (!QUuid::fromString(text).isNull()) {
            return text;
        }
    }
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!tavmesh::platform::OwnerOnlyFile::save(path, made.toUtf8() + '\n')) {
        if (error) {
            *error = QStringLiteral("cannot keep the device id in %1").arg(path);
        }
        return {};
    }
    return made;
}

} // namespace

bool ApplicationProfile::apply(const QString& profileName, const QString& deviceIDOverride, QString* error) {
    using tavmesh::platform::OwnerOnlyFile;
    using tavmesh::platform::Paths;
    QString folder = Paths::applicationSupportDir() + QLatin1Char('/') + QLatin1String(kFolder);
    if (!profileName.isNull()) {
        if (!NameCheck::checkSytax(profileName)) {
            if (error) {
                *error = QStringLiteral("a profile name holds only letters, digits, \"-\" and \"_\"");
            }
            return false;
        }
        folder += QLatin1Char('/') + QLatin1String(kProfilesFolder) + QLatin1Char('/') + profileName;
        if (!OwnerOnlyFile::makeFolder(folder)) {
            if (error) {
                *error = QStringLiteral("cannot make the folder %1").arg(folder);
            }
            return false;
        }
        // Everything the middleware keeps for this instance goes under the profile's folder.
        Paths::setOverride(Paths::Kind::ApplicationSupport, folder);
        Paths::setOverride(Paths::Kind::Documents, folder + QStringLiteral("/Documents"));
        OwnerOnlyFile::makeFolder(folder + QStringLiteral("/Documents"));
        currentProfile() = profileName;
    } else if (!OwnerOnlyFile::makeFolder(folder)) {
        if (error) {
            *error = QStringLiteral("cannot make the folder %1").arg(folder);
        }
        return false;
    }
    currentFolder() = folder;
    if (!deviceIDOverride.isEmpty()) {
        currentDeviceID() = deviceIDOverride;
        return true;
    }
    const QString id = readOrMakeDeviceID(folder, error);
    if (id.isEmpty()) {
        return false;
    }
    currentDeviceID() = id;
    return true;
}

QString ApplicationProfile::profileName() {
    return currentProfile();
}

QString ApplicationProfile::folder() {
    return currentFolder();
}

QString ApplicationProfile::deviceID() {
    return currentDeviceID();
}

void ApplicationProfile::setDeviceID(const QString& deviceID) {
    currentDeviceID() = deviceID;
}

} // namespace sondrel
