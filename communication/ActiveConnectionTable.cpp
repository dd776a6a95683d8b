/*
 * Keeps connection records in a map keyed by the number each connection reports for itself, and
 * finds them by that number or by role and address text. Every operation takes the same
 * non-recursive mutex. The two public lookups by address differ only in the role constant they
 * pass to one shared linear search.
 */
#include "communication/ActiveConnectionTable.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "ActiveConnectionTable";
constexpr auto kAddFunction = "-[ActiveConnectionTable addConnection:]";
constexpr auto kGetFunction = "-[ActiveConnectionTable getConnection:]";
constexpr auto kDeleteFunction = "-[ActiveConnectionTable deleteConnection:]";
constexpr auto kFindFunction = "-[ActiveConnectionTable(private) findByRole]";

} // namespace

ActiveConnectionTable::ActiveConnectionTable() : log_(TavLogger::getLogFor(QLatin1String(kClassName))) {}

void ActiveConnectionTable::terminate() {
    QMap<int, std::shared_ptr<TavConnection>> records;
    {
        // Swapping the map out under the lock lets each record's terminate run without it, so a
        // record that calls back into the table cannot deadlock. Lookups already find the table
        // empty by then, and a connection added after the swap is not terminated by this call.
        std::lock_guard lock(mutex_);
        records.swap(connectionsTable_);
    }
    for (const auto& record : std::as_const(records)) {
        record->terminate();
    }
}

int ActiveConnectionTable::addConnection(const std::shared_ptr<TavConnection>& connection) {
    if (!connection) {
        return -1;
    }
    const int id = connection->connectionID();
    log_->traceMessage(QStringLiteral("adding connection %1").arg(id), kAddFunction);
    std::lock_guard lock(mutex_);
    // A record already stored under the same number is replaced, and only the table's reference to
    // it is dropped.
    connectionsTable_.insert(id, connection);
    return id;
}

std::shared_ptr<TavConnection> ActiveConnectionTable::getConnection(int connectionID) const {
    log_->traceMessage(QStringLiteral("looking for connection %1").arg(connectionID), kGetFunction);
    std::lock_guard lock(mutex_);
    // An unknown number gives a null pointer, and value() does not insert an entry for it as
    // operator[] would.
    return connectionsTable_.value(connectionID);
}

bool ActiveConnectionTable::deleteConnection(int connectionID) {
    log_->debugMessage(QStringLiteral("deleting connection %1").arg(connectionID), kDeleteFunction);
    std::lock_guard lock(mutex_);
    // Removing drops the table's reference without calling terminate on the record.
    return connectionsTable_.remove(connectionID) > 0;
}

std::shared_ptr<TavConnection> ActiveConnectionTable::findByRole(const std::shared_ptr<TAVURL>& address,
                                                                 int role) const {
    if (!address) {
        return nullptr;
    }
    const QString text = address->description();
    log_->traceMessage(QStringLiteral("looking for a connection of role %1 from %2").arg(role).arg(text),
                       kFindFunction);
    std::lock_guard lock(mutex_);
    // QMap iterates in ascending key order, so of several matches the lowest number wins: with
    // matches under 3 and 7, record 3 is returned.
    for (const auto& record : connectionsTable_) {
        const auto source = record->sourceID();
        if (record->commRole() == role && source && source->description() == text) {
            return record;
        }
    }
    return nullptr;
}

std::shared_ptr<TavConnection>
ActiveConnectionTable::getReceiverConnectionIDFromSourceID(const std::shared_ptr<TAVURL>& address) const {
    return findByRole(address, TavConnection::kRoleReceiving);
}

std::shared_ptr<TavConnection>
ActiveConnectionTable::getSenderConnectionIDFromSourceID(const std::shared_ptr<TAVURL>& address) const {
    return findByRole(address, TavConnection::kRoleSending);
}

} // namespace tavmesh
