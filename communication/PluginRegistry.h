#pragma once

#include "communication/PluginInterface.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tavmesh {

// The transport plug-ins by the digit of a communication mode that names them (1 the socket
// transport, 3 the proxy transport). An endpoint makes a new plug-in for each digit of its mode that
// has an entry here; a digit without one is skipped.
//
// Where a transport joins: its entry goes into the built-in table in PluginRegistry.cpp (make: a new
// unstarted plug-in; terminateAll: its class-wide teardown, run when the communication manager is
// terminated, e.g. the proxy transport's end of every long poll). Tests put fakes in with install().
//
// Threads: any. Locks: the table's mutex, a leaf, never held while a factory runs.
class PluginRegistry {
public:
    struct Transport {
        // As the log lines name it: "socket", "proxy".
        QString name;
        std::function<std::shared_ptr<PluginInterface>()> make;
        std::function<void()> terminateAll;
    };

    static std::optional<Transport> transport(int digit);
    // Replaces the entry of a digit, or removes it when given nothing; answers the one it replaced.
    static std::optional<Transport> install(int digit, std::optional<Transport> transport);
    // Every transport's class-wide teardown.
    static void terminateAll();
};

} // namespace tavmesh
