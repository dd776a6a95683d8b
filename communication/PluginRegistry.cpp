/*
 * Keeps the process-wide table from mode digit to transport, filled with the socket and proxy
 * transports when it is first used. Lookups and replacements copy entries under the mutex, so a
 * caller runs a factory or teardown from its own copy while another thread may change the table.
 */
#include "communication/PluginRegistry.h"

#include "communication/ProxyConnection.h"
#include "communication/ProxyManager.h"
#include "communication/SocketManager.h"
#include "core/CommunicationMode.h"

#include <QMap>
#include <mutex>

namespace tavmesh {

namespace {

const QString kSocketName = QStringLiteral("socket");
const QString kProxyName = QStringLiteral("proxy");

// The transports built into the middleware. The proxy transport's teardown ends every long poll.
QMap<int, PluginRegistry::Transport> builtIn() {
    QMap<int, PluginRegistry::Transport> table;
    table.insert(CommunicationMode::kSocket,
                 {kSocketName, [] { return std::static_pointer_cast<PluginInterface>(SocketManager::create()); }, {}});
    table.insert(CommunicationMode::kProxy,
                 {kProxyName, [] { return std::static_pointer_cast<PluginInterface>(ProxyManager::create()); },
                  &ProxyConnection::terminateInstance});
    return table;
}

struct Table {
    std::mutex mutex;
    QMap<int, PluginRegistry::Transport> transports = builtIn();
};

Table& table() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static Table t;
    return t;
}

} // namespace

std::optional<PluginRegistry::Transport> PluginRegistry::transport(int digit) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.transports.constFind(digit);
    return it == t.transports.constEnd() ? std::nullopt : std::optional<Transport>(*it);
}

std::optional<PluginRegistry::Transport> PluginRegistry::install(int digit, std::optional<Transport> transport) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Copied before the change below, which overwrites or removes the entry. Passing the answer
    // back to install() restores the earlier state, an absent entry included.
    std::optional<Transport> previous;
    if (auto it = t.transports.constFind(digit); it != t.transports.constEnd()) {
        previous = *it;
    }
    if (transport) {
        t.transports.insert(digit, *transport);
    } else {
        t.transports.remove(digit);
    }
    return previous;
}

void PluginRegistry::terminateAll() {
    // The functions are collected under the lock and run after it, so a teardown may itself call
    // the registry without deadlocking on the mutex.
    QList<std::function<void()>> teardowns;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        for (const Transport& transport : std::as_const(t.transports)) {
            if (transport.terminateAll) {
                teardowns.append(transport.terminateAll);
            }
        }
    }
    for (const auto& teardown : teardowns) {
        teardown();
    }
}

} // namespace tavmesh
