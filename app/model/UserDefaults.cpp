#include "app/model/UserDefaults.h"

#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/log/LogSink.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace sondrel {

namespace {
constexpr auto kUnreadable = "[ERROR] - The user defaults cannot be read: ";
constexpr auto kUnwritable = "[ERROR] - The user defaults cannot be written: ";
} // namespace

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(const QString& path) : path_(path) {}

QString UserDefaults::path() const {
    if (!path_.isNull()) {
        return path_;
    }
    return tavmesh::platform::Paths::appDataRoot() + QLatin1Char('/') + QLatin1String(kFileName);
}

QVariantMap UserDefaults::readLocked(const QString& path) const {
    if (!QFileInfo(path).isFile()) {
        return {};
    }
    QString error;
    const auto parsed = tavmesh::platform::Plist::readFile(path, &error);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        tavmesh::platform::LogSink::write(QLatin1String(kUnreadable) + error);
        return {};
    }
    return parsed->toMap();
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    return readLocked(path()).value(key);
}

bool UserDefaults::setValue(const QString& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    const QString filePath = path();
    QVariantMap all = readLocked(filePath);
    all.insert(key, value);
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(tavmesh::platform::Plist::toXml(all)) < 0 || !file.commit()) {
        tavmesh::platform::LogSink::write(QLatin1String(kUnwritable) + filePath);
        return false;
    }
    return true;
}

} // namespace sondrel
