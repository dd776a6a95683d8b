#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace tavmesh {

// Base64 of the standard alphabet with "=" padding and no line breaks.
class Base64 {
public:
    static QString encode(const QByteArray& bytes);
    static QString encode(const char* bytes, qsizetype length);
    // The same text as ASCII bytes, for values kept as bytes: no UTF-16 in between.
    static QByteArray encodeAscii(const QByteArray& bytes);
    static QByteArray encodeAscii(const char* bytes, qsizetype length);

    // Line breaks are skipped wherever they stand; "=" at the end is padding; characters outside the
    // alphabet count as 0. Nothing for an absent text or one holding a non-ASCII character.
    static std::optional<QByteArray> decode(const QString& text);
    // Nothing when chars is null or length negative.
    static std::optional<QByteArray> decode(const char* chars, qsizetype length);
    // A text given as its UTF-8 bytes, read as decode(const QString&) reads it: nothing for an absent
    // text or one holding a byte outside ASCII.
    static std::optional<QByteArray> decodeText(QByteArrayView utf8);
};

} // namespace tavmesh
