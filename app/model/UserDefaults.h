#pragma once

#include <QString>
#include <QVariant>
#include <mutex>
#include <optional>

namespace sondrel {

// The application's user defaults: one property list (a dictionary) in the application-data
// folder, read at each access and rewritten whole at each change. Any thread; one lock per object.
class UserDefaults {
public:
    static constexpr const char* kFileName = "UserDefaults.plist";

    // The file in the application-data folder of this process, as that folder is at each access.
    UserDefaults();
    explicit UserDefaults(const QString& path);

    // Put before the date and time in the name of a file kept aside.
    static constexpr const char* kAsideSuffix = ".unreadable-";

    // A null variant when the key is absent (or the file unreadable). A file that does not parse is
    // kept aside (renamed with kAsideSuffix and the time) and the defaults start again from empty.
    QVariant value(const QString& key) const;
    // false when the file could not be written, or an unreadable one could not be kept aside.
    bool setValue(const QString& key, const QVariant& value);
    QString path() const;

private:
    // Nothing when the file is unreadable and still in its place: it must not be written over.
    std::optional<QVariantMap> readLocked(const QString& path) const;

    const QString path_;
    mutable std::mutex mutex_;
};

} // namespace sondrel
