/*
 * Turns the system's interface entries into address lists and subnet broadcast addresses. Texts
 * pass through quadOf into four numbers, are combined with the mask in
 * getBroadcastIPAddressForAddress and joined back into text, with a null string for input that
 * does not parse. broadcasts() does this for the entries that have a mask, and the map and the
 * broadcast lists are built on it. Because the queries read the interfaces again, two calls in a
 * row can answer from different sets.
 */
#include "discovery/NetAddress.h"

#include "platform/net/ConnectivityProbe.h"
#include "platform/net/InterfaceList.h"

#include <array>
#include <optional>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("NetAddress");
const QString kHostAndBroadcast = QStringLiteral("Host IP addr %1 and broadcast addr %2");

using Quad = std::array<int, 4>;

std::optional<Quad> quadOf(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    Quad quad{};
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts.at(i);
        // The length limit keeps value at 999 or less, so it cannot overflow before the range
        // test. Leading zeros are read as decimal: "010" gives 10, while "256" fails the range
        // test.
        if (part.isEmpty() || part.size() > 3) {
            return std::nullopt;
        }
        int value = 0;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9') {
                return std::nullopt;
            }
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        quad[size_t(i)] = value;
    }
    return quad;
}

bool isLoopback(const QString& address) {
    return address == QLatin1String(NetAddress::kLoopback);
}

} // namespace

NetAddress::NetAddress() : LoggableObject(kClassName) {}

QString NetAddress::getBroadcastIPAddressForAddress(const QString& address, const QString& mask) {
    const auto a = quadOf(address);
    const auto m = quadOf(mask);
    if (!a || !m) {
        return {};
    }
    QStringList parts;
    for (size_t i = 0; i < 4; ++i) {
        parts.append(QString::number(((*a)[i] & (*m)[i]) | (~(*m)[i] & 255)));
    }
    return parts.join(QLatin1Char('.'));
}

NetAddressInfoList NetAddress::getIpAddressesAsNetInfo() const {
    NetAddressInfoList records;
    for (const auto& entry : platform::InterfaceList::read()) {
        if (!isLoopback(entry.address)) {
            records.append(NetAddressInfo(entry.name, entry.address));
        }
    }
    return records;
}

QMap<QString, QString> NetAddress::getIpAndBroadcastAddressesAsString() const {
    QMap<QString, QString> map;
    for (const auto& [address, broadcast] : broadcasts("-[NetAddress getIpAndBroadcastAddressesAsString]")) {
        // insert() replaces an earlier entry, so an address listed twice keeps its last broadcast
        // address. The map sorts its keys as text, which is also the order of the two lists taken
        // from it.
        map.insert(address, broadcast);
    }
    return map;
}

QStringList NetAddress::getIpAddressesAsString() const {
    return getIpAndBroadcastAddressesAsString().keys();
}

QStringList NetAddress::getBroadcastIpAddressesAsString() const {
    return getIpAndBroadcastAddressesAsString().values();
}

QStringList NetAddress::getBroadcastIpAddresses() const {
    QStringList list;
    for (const auto& pair : broadcasts("-[NetAddress getBroadcastIpAddresses]")) {
        list.append(pair.second);
    }
    return list;
}

QList<QPair<QString, QString>> NetAddress::broadcasts(const char* function) const {
    QList<QPair<QString, QString>> pairs;
    for (const auto& entry : platform::InterfaceList::read()) {
        if (entry.netmask.isNull() || isLoopback(entry.address)) {
            continue;
        }
        const QString broadcast = getBroadcastIPAddressForAddress(entry.address, entry.netmask);
        log()->traceMessage(kHostAndBroadcast.arg(entry.address, broadcast), function);
        if (!broadcast.isNull()) {
            pairs.append({entry.address, broadcast});
        }
    }
    return pairs;
}

QString NetAddress::getBroadcastAddressForAddress(const QString& address) const {
    for (const auto& entry : platform::InterfaceList::read()) {
        if (entry.netmask.isNull()) {
            continue;
        }
        const QString own = getBroadcastIPAddressForAddress(entry.address, entry.netmask);
        const QString theirs = getBroadcastIPAddressForAddress(address, entry.netmask);
        if (!own.isNull() && own == theirs) {
            return theirs;
        }
    }
    return {};
}

void NetAddress::activateInternetConnection() const {
    const QString address = platform::ConnectivityProbe::address();
    if (address.isEmpty()) {
        return;
    }
    if (const auto body = platform::ConnectivityProbe::get(address, kProbeTimeout); body && !body->isEmpty()) {
        log()->debugMessage(QString::fromUtf8(*body), "-[NetAddress activateInternetConnection]");
    }
}

} // namespace tavmesh
