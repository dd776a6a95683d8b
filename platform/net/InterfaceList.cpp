/*
 * Lists the machine's IPv4 interface addresses, either by walking getifaddrs or by calling a
 * replacement source. The replacement sits in one process-wide slot behind a mutex, and an empty
 * slot means the system's list.
 */
#include "platform/net/InterfaceList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>

namespace tavmesh::platform {

namespace {

std::mutex& sourceMutex() {
    static std::mutex m;
    return m;
}

InterfaceList::Source& source() {
    static InterfaceList::Source s;
    return s;
}

QString dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
        return {};
    }
    return QString::fromLatin1(text);
}

} // namespace

QList<InterfaceAddress> InterfaceList::read() {
    Source current;
    {
        // Only the copy is made under the lock; a source that itself called read() or setSource()
        // would otherwise deadlock on this non-recursive mutex.
        std::lock_guard lock(sourceMutex());
        current = source();
    }
    return current ? current() : readSystem();
}

QList<InterfaceAddress> InterfaceList::readSystem() {
    QList<InterfaceAddress> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return entries;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The null test comes first, since an entry without an address has no family to read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        InterfaceAddress item;
        item.name = QString::fromUtf8(entry->ifa_name);
        item.address = dotted(entry->ifa_addr);
        if (entry->ifa_netmask != nullptr) {
            item.netmask = dotted(entry->ifa_netmask);
        }
        entries.append(item);
    }
    freeifaddrs(list);
    return entries;
}

InterfaceList::Source InterfaceList::setSource(Source replacement) {
    std::lock_guard lock(sourceMutex());
    // The swap leaves the previous source in the parameter, which is then returned.
    std::swap(source(), replacement);
    return replacement;
}

} // namespace tavmesh::platform
