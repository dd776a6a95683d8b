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

UserDefaults::UserDefaults()
    : UserDefaults(tavmesh::platform::Paths::appDataRoot() + QLatin1Char('/') + QLatin1String(kFileName)) {}

UserDefaults::UserDefaults(const QString& path) : path_(path) {}

QVariantMap UserDefaults::readLocked() const {
    if (!QFileInfo(path_).isFile()) {
        return {};
    }
    QString error;
    const auto parsed = tavmesh::platform::Plist::readFile(path_, &error);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        tavmesh::platform::LogSink::write(QLatin1String(kUnreadable) + error);
        return {};
    }
    return parsed->toMap();
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    return readLocked().value(key);
}

bool UserDefaults::setValue(const QString& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    QVariantMap all = readLocked();
    all.insert(key, value);
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(tavmesh::platform::Plist::toXml(all)) < 0 || !file.commit()) {
        tavmesh::platform::LogSink::write(QLatin1String(kUnwritable) + path_);
        return false;
    }
    return true;
}

} // namespace sondrel
