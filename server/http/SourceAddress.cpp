/*
 * Turns a client's address, parsed or as text, into the text key of its source.
 */
#include "server/http/SourceAddress.h"

#include <boost/asio/ip/address.hpp>

namespace tavmesh::server {

namespace ip = boost::asio::ip;

QString SourceAddress::of(const ip::address& address) {
    if (address.is_v4()) {
        return QString::fromStdString(address.to_string());
    }
    const ip::address_v6 v6 = address.to_v6();
    // Must come before the masking below: the IPv4 part sits in the last 4 of 16 bytes, and
    // zeroing bytes 8 to 15 would make one source of all mapped addresses.
    if (v6.is_v4_mapped()) {
        return QString::fromStdString(ip::make_address_v4(ip::v4_mapped, v6).to_string());
    }
    ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (std::size_t i = kIpv6NetworkBits / 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return QStringLiteral("%1/%2").arg(QString::fromStdString(ip::make_address_v6(bytes).to_string())).arg(kIpv6NetworkBits);
}

QString SourceAddress::of(const QString& address) {
    boost::system::error_code ec;
    const ip::address parsed = ip::make_address(address.toStdString(), ec);
    // Text that does not parse, such as a key already ending in /64, comes back unchanged.
    return ec ? address : of(parsed);
}

} // namespace tavmesh::server
