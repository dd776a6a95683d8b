#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace tavmesh::platform {

// One IPv4 address of one interface, as the system's interface list gives it.
struct InterfaceAddress {
    QString name;
    // Dotted decimal.
    QString address;
    // Dotted decimal; null when the entry has no mask.
    QString netmask;
    bool operator==(const InterfaceAddress&) const = default;
};

// The IPv4 entries of the system's interface list (getifaddrs), in its order: entries without an
// address, or of another family, are left out; an interface with two addresses gives two entries.
// Tests put a list of their own in its place. Any thread.
class InterfaceList {
public:
    using Source = std::function<QList<InterfaceAddress>()>;

    InterfaceList() = delete;

    // Empty when the list cannot be read.
    static QList<InterfaceAddress> read();
    // The system's own list, whatever source is set.
    static QList<InterfaceAddress> readSystem();
    // Replaces where read() takes the list from (empty: the system); answers the previous source.
    static Source setSource(Source source);
};

} // namespace tavmesh::platform
