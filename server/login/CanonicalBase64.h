#pragma once

#include <QByteArray>
#include <optional>

namespace tavmesh::server {

// The URL-safe Base64 the server writes into the tokens it hands out (session ids, challenges):
// no padding, and only the spelling encode() writes is read back, so that a token has one
// spelling; padding, unused low bits or blanks would give it several.
class CanonicalBase64 {
public:
    static QByteArray encode(const QByteArray& bytes);
    // The bytes, or nothing when the text is not what encode() writes for them.
    static std::optional<QByteArray> decode(const QByteArray& text);
};

} // namespace tavmesh::server
