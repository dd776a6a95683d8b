/*
 * Encodes bytes as Base64 and, when decoding, encodes the result again to compare it with the
 * text.
 */
#include "server/login/CanonicalBase64.h"

namespace tavmesh::server {

namespace {

constexpr auto kOptions = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

} // namespace

QByteArray CanonicalBase64::encode(const QByteArray& bytes) {
    return bytes.toBase64(kOptions);
}

std::optional<QByteArray> CanonicalBase64::decode(const QByteArray& text) {
    auto result = QByteArray::fromBase64Encoding(text, kOptions | QByteArray::AbortOnBase64DecodingErrors);
    // QQ and QR both stand for the byte 0x41, which encodes as QQ, so QR is refused.
    if (!result || (*result).toBase64(kOptions) != text) {
        return std::nullopt;
    }
    return *result;
}

} // namespace tavmesh::server
