#pragma once

#include "communication/TavConnection.h"
#include "core/TavLogger.h"

#include <QMap>
#include <memory>
#include <mutex>

namespace tavmesh {

// A table of connection records by number. The communication manager makes one and terminates it;
// no endpoint adds records to it, so it stays empty.
//
// Threads: any. Locks: the map's mutex, taken by every operation; a record's terminate runs outside it.
class ActiveConnectionTable {
public:
    ActiveConnectionTable();

    // Terminates every record, then empties the table.
    void terminate();
    // The record's number, under which it is stored; -1 for none.
    int addConnection(const std::shared_ptr<TavConnection>& connection);
    std::shared_ptr<TavConnection> getConnection(int connectionID) const;
    bool deleteConnection(int connectionID);
    // The first record of the receiving, respectively sending, role whose own address text is that
    // of the address.
    std::shared_ptr<TavConnection> getReceiverConnectionIDFromSourceID(const std::shared_ptr<TAVURL>& address) const;
    std::shared_ptr<TavConnection> getSenderConnectionIDFromSourceID(const std::shared_ptr<TAVURL>& address) const;

private:
    std::shared_ptr<TavConnection> findByRole(const std::shared_ptr<TAVURL>& address, int role) const;

    std::shared_ptr<TavLogger> log_;
    mutable std::mutex mutex_;
    QMap<int, std::shared_ptr<TavConnection>> connectionsTable_;
};

} // namespace tavmesh
