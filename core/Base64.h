#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tavmesh {

// Base64 of the standard alphabet with "=" padding and no line breaks.
class Base64 {
public:
    static QString encode(const QByteArray& bytes);
    static QString encode(const char* bytes, qsizetype length);

    // Line breaks are skipped wherever they stand; "=" at the end is padding; characters outside the
    // alphabet count as 0. Nothing for an absent text or one holding a non-ASCII character.
    static std::optional<QByteArray> decode(const QString& text);
    // Nothing when chars is null or length negative.
    static std::optional<QByteArray> decode(const char* chars, qsizetype length);
};

} // namespace tavmesh
