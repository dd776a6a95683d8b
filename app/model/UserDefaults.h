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

    // The file in the application-data folder of this process.
    UserDefaults();
    explicit UserDefaults(const QString& path);

    // A null variant when the key is absent (or the file unreadable).
    QVariant value(const QString& key) const;
    // false when the file could not be written.
    bool setValue(const QString& key, const QVariant& value);
    const QString& path() const { return path_; }

private:
    QVariantMap readLocked() const;

    const QString path_;
    mutable std::mutex mutex_;
};

} // namespace sondrel
