#pragma once

#include <QString>

namespace boost::asio::ip {
class address;
}

namespace tavmesh::server {

// Who a client is, as far as its address tells: the key under which the server counts what one
// source does (failed logins, open connections). An IPv4 address (also one mapped into IPv6) is
// its own source; an IPv6 address counts by its network of kIpv6NetworkBits, since one host
// commonly holds all of it.
class SourceAddress {
public:
    static constexpr int kIpv6NetworkBits = 64;

    static QString of(const boost::asio::ip::address& address);
    // The text itself when it is no address.
    static QString of(const QString& address);
};

} // namespace tavmesh::server
