#pragma once

#include "core/LoggableObject.h"
#include "discovery/NetAddressInfo.h"

#include <QMap>
#include <QStringList>
#include <chrono>

namespace tavmesh {

// Reads the system's interface list afresh for every query (IPv4 entries only) and works out
// broadcast addresses. Holds no state; any thread.
class NetAddress : public LoggableObject {
public:
    static constexpr std::chrono::seconds kProbeTimeout{3};
    // Left out of the address lists, though not of the subnet look-up.
    static constexpr const char* kLoopback = "127.0.0.1";

    NetAddress();

    // One record per IPv4 entry except the loopback address, in the list's order.
    NetAddressInfoList getIpAddressesAsNetInfo() const;
    // Address to broadcast address, for the same entries that have a mask.
    QMap<QString, QString> getIpAndBroadcastAddressesAsString() const;
    QStringList getIpAddressesAsString() const;
    QStringList getBroadcastIpAddressesAsString() const;
    // The broadcast addresses in the list's order.
    QStringList getBroadcastIpAddresses() const;
    // The broadcast address of the first interface (loopback included) whose subnet holds the
    // address; null when none does.
    QString getBroadcastAddressForAddress(const QString& address) const;
    // Null unless both texts are four decimal numbers 0 to 255 joined by dots.
    static QString getBroadcastIPAddressForAddress(const QString& address, const QString& mask);

    // The connectivity probe: a GET of the configured address (none when it is empty), the body
    // written to the debug log; failures are silent.
    void activateInternetConnection() const;

private:
    // (address, broadcast) of the entries with a mask, loopback left out, each traced from function.
    QList<QPair<QString, QString>> broadcasts(const char* function) const;
};

} // namespace tavmesh
