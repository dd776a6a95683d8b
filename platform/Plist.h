#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>

namespace tavmesh::platform {

// Property lists (XML and binary) as a Qt value tree: dictionary -> QVariantMap, array -> QVariantList,
// string -> QString, boolean -> bool, integer -> qint64, real -> double, data -> QByteArray,
// date -> QDateTime (UTC).
class Plist {
public:
    // Largest property list file we read; settings files are small.
    static constexpr qsizetype kMaxFileBytes = 16 * 1024 * 1024;

    static std::optional<QVariant> parse(const QByteArray& bytes, QString* error = nullptr);
    static std::optional<QVariant> readFile(const QString& path, QString* error = nullptr);
    static QByteArray toXml(const QVariant& value);
    // The binary format ("bplist00"); nothing when the writer fails.
    static std::optional<QByteArray> toBinary(const QVariant& value, QString* error = nullptr);
};

} // namespace tavmesh::platform
