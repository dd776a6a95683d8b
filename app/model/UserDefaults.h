#pragma once

#include <QString>
#include <QVariant>
#include <mutex>

namespace sondrel {

// The application's user defaults: one property list (a dictionary) in the application-data
// folder, read at each access and rewritten whole at each change. Any thread; one lock per object.
class UserDefaults {
public:
    static constexpr const char* kFileName = "UserDefaults.plist";

    // The file in the application-data folder of this process, as that folder is at each access.
    UserDefaults();
    explicit UserDefaults(const QString& path);

    // A null variant when the key is absent (or the file unreadable).
    QVariant value(const QString& key) const;
    // false when the file could not be written.
    bool setValue(const QString& key, const QVariant& value);
    QString path() const;

private:
    QVariantMap readLocked(const QString& path) const;

    const QString path_;
    mutable std::mutex mutex_;
};

} // namespace sondrel
