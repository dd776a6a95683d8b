/*
 * Keeps a dictionary of settings in a property list on disk, holding no copy of it between calls.
 * Reads and writes both take the lock and then go through readLocked, which yields the stored map,
 * an empty map, or nothing when a bad file could not be moved away. A read treats the last two
 * alike, while a write stops on the last so that the bad file survives.
 */
#include "app/model/UserDefaults.h"

#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/log/LogSink.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace sondrel {

namespace {
constexpr auto kUnreadable = "[ERROR] - The user defaults %1 cannot be read (%2): kept aside as %3; starting again "
                             "from empty";
constexpr auto kNotKeptAside = "[ERROR] - The user defaults %1 cannot be read (%2) nor kept aside: left as they are";
constexpr auto kUnwritable = "[ERROR] - The user defaults cannot be written: ";

// A name beside the file that no file has yet.
QString asideName(const QString& path) {
    const QString base = path + QLatin1String(UserDefaults::kAsideSuffix) +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString name = base;
    // Two files set aside within the same second would share a name, so the second gets "-2", the
    // third "-3".
    for (int n = 2; QFileInfo::exists(name); ++n) {
        name = base + QLatin1Char('-') + QString::number(n);
    }
    return name;
}
} // namespace

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(const QString& path) : path_(path) {}

QString UserDefaults::path() const {
    // Null, not merely empty, marks the default-constructed object, whose folder is looked up
    // again at each call.
    if (!path_.isNull()) {
        return path_;
    }
    return tavmesh::platform::Paths::appDataRoot() + QLatin1Char('/') + QLatin1String(kFileName);
}

std::optional<QVariantMap> UserDefaults::readLocked(const QString& path) const {
    // A missing file is no error: the first setValue starts from this empty map and creates it.
    if (!QFileInfo(path).isFile()) {
        return QVariantMap();
    }
    QString error;
    const auto parsed = tavmesh::platform::Plist::readFile(path, &error);
    if (parsed && parsed->typeId() == QMetaType::QVariantMap) {
        return parsed->toMap();
    }
    if (parsed) {
        error = QStringLiteral("not a dictionary");
    }
    // The history in it may still be read by hand: the next write must not replace it.
    const QString aside = asideName(path);
    // QFile::rename does not overwrite an existing target, so an earlier kept file cannot be lost
    // here.
    if (!QFile::rename(path, aside)) {
        tavmesh::platform::LogSink::write(QString::fromLatin1(kNotKeptAside).arg(path, error));
        return std::nullopt;
    }
    tavmesh::platform::LogSink::write(QString::fromLatin1(kUnreadable).arg(path, error, aside));
    return QVariantMap();
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    return readLocked(path()).value_or(QVariantMap()).value(key);
}

bool UserDefaults::setValue(const QString& key, const QVariant& value) {
    // Held from the read to the save; otherwise two concurrent calls could each write back a map
    // lacking the other's key.
    std::lock_guard lock(mutex_);
    const QString filePath = path();
    std::optional<QVariantMap> read = readLocked(filePath);
    if (!read) {
        return false;
    }
    QVariantMap all = std::move(*read);
    all.insert(key, value);
    // The owner's only, whatever the umask: the last name and the rooms one was in.
    if (!tavmesh::platform::OwnerOnlyFile::makeFolder(QFileInfo(filePath).absolutePath()) ||
        !tavmesh::platform::OwnerOnlyFile::save(filePath, tavmesh::platform::Plist::toXml(all))) {
        tavmesh::platform::LogSink::write(QLatin1String(kUnwritable) + filePath);
        return false;
    }
    return true;
}

} // namespace sondrel
