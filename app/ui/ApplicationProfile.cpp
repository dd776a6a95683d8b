/*
 * Settles which folder, lock and device id this process runs under and keeps them in
 * function-local statics that the other methods read. apply makes the folder first, because the
 * lock file lies in it, then takes the lock, and goes on to a device id only when no other program
 * holds that lock. A lock held elsewhere still counts as success: apply returns true with an empty
 * device id, so a caller has to ask isInUse() as well.
 */
#include "app/ui/ApplicationProfile.h"

#include "app/model/KeptDeviceID.h"
#include "app/ui/NameCheck.h"
#include "platform/InstanceLock.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"

#include <optional>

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

std::optional<tavmesh::platform::InstanceLock>& currentLock() {
    static std::optional<tavmesh::platform::InstanceLock> lock;
    return lock;
}

// Takes the folder's lock, unless this process holds it already; the lock of a folder chosen
// before is let go. False (with the reason) when the lock file cannot be had at all.
bool lockFolder(const QString& folder, QString* error) {
    using tavmesh::platform::InstanceLock;
    std::optional<InstanceLock>& lock = currentLock();
    const QString path = folder + QLatin1Char('/') + QLatin1String(ApplicationProfile::kLockFile);
    // A second call for the same folder keeps the held lock, since letting it go even briefly
    // would let another program take the profile. A lock that is not held is tried afresh.
    if (lock && lock->isHeld() && lock->path() == path) {
        return true;
    }
    lock.reset();
    lock.emplace(InstanceLock::acquire(path));
    // Failed is the one state treated as an error. InUse stays stored, because isInUse() and
    // inUseMessage() read it from there.
    if (lock->state() == InstanceLock::State::Failed) {
        if (error) {
            *error = lock->error();
        }
        lock.reset();
        return false;
    }
    return true;
}

} // namespace

bool ApplicationProfile::apply(const QString& profileName, const QString& deviceIDOverride, QString* error) {
    using tavmesh::platform::Paths;
    using tavmesh::platform::OwnerOnlyFile;
    QString folder = Paths::applicationSupportDir() + QLatin1Char('/') + QLatin1String(kFolder);
    // Null, not empty, means that no profile was asked for; an empty but non-null name still goes
    // through the check below.
    if (!profileName.isNull()) {
        if (!NameCheck::checkSytax(profileName)) {
            if (error) {
                *error = QStringLiteral("a profile name holds only letters, digits, \"-\" and \"_\"");
            }
            return false;
        }
        // The name "alice" gives Sondrel/profiles/alice under the application support folder.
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
    if (!lockFolder(folder, error)) {
        return false;
    }
    currentFolder() = folder;
    // This comes before both sources of an id, so even an id given by the caller is not used while
    // another program holds the profile.
    if (isInUse()) {
        // The program that holds the profile keeps its id; this one signs in with none.
        currentDeviceID().clear();
        return true;
    }
    // A given id serves this process alone: KeptDeviceID is not asked, so nothing is read or made
    // in the folder.
    if (!deviceIDOverride.isEmpty()) {
        currentDeviceID() = deviceIDOverride;
        return true;
    }
    const QString id = KeptDeviceID::readOrMake(folder, error);
    if (id.isEmpty()) {
        return false;
    }
    currentDeviceID() = id;
    return true;
}

bool ApplicationProfile::isInUse() {
    // Before apply has run there is no lock object, and the answer is false.
    const auto& lock = currentLock();
    return lock && lock->state() == tavmesh::platform::InstanceLock::State::InUse;
}

QString ApplicationProfile::inUseMessage() {
    if (!isInUse()) {
        return {};
    }
    const qint64 holder = currentLock()->holder();
    // A holder of 0 or less is taken as unknown and leaves the process out. With profile "alice"
    // and holder 4242 the text begins "The profile alice is open in another Sondrel window
    // (process 4242)."
    const QString process = holder > 0 ? QString::fromLatin1(kInUseProcess).arg(holder) : QString();
    return currentProfile().isEmpty() ? QString::fromLatin1(kDefaultInUseMessage).arg(process)
                                      : QString::fromLatin1(kInUseMessage).arg(currentProfile(), process);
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

void ApplicationProfile::forget() {
    currentLock().reset();
    currentProfile().clear();
    currentFolder().clear();
    currentDeviceID().clear();
}

} // namespace sondrel
