/*
 * Opens sessions on the address book file. Each call to open makes a new connection with the
 * schema below and hands it to the new session, so sessions share no state except the file itself.
 */
#include "platform/contacts/SqliteAddressBook.h"

#include "platform/Paths.h"
#include "platform/contacts/SqliteAddressBookSession.h"
#include "platform/sqlite/SqliteConnection.h"

namespace tavmesh::platform {

namespace {

constexpr auto kFileName = "Tavmesh/Native/AddressBook.sqlite";

// People and groups share the records table, and AUTOINCREMENT keeps the number of a deleted row
// from being given out again. Deleting a record is meant to take its entries and memberships along
// through the cascades, which SQLite honours only while foreign keys are enabled on the
// connection. The primary key of members allows a person once per group.
const QStringList kSchema{
    QStringLiteral("CREATE TABLE IF NOT EXISTS records ("
                   " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " kind INTEGER NOT NULL,"
                   " first_name TEXT, last_name TEXT, note TEXT, birthday INTEGER, image BLOB,"
                   " group_name TEXT)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS entries ("
                   " record_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,"
                   " property INTEGER NOT NULL, position INTEGER NOT NULL, label TEXT, value TEXT,"
                   " street TEXT, city TEXT, state TEXT, zip TEXT, country TEXT)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS entries_by_record ON entries (record_id)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS members ("
                   " group_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,"
                   " person_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,"
                   " position INTEGER NOT NULL,"
                   " PRIMARY KEY (group_id, person_id))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS members_by_person ON members (person_id)"),
};

} // namespace

SqliteAddressBook::SqliteAddressBook(const QString& path) : path_(path) {}

QString SqliteAddressBook::defaultPath() {
    return Paths::applicationSupportDir() + QLatin1Char('/') + QLatin1String(kFileName);
}

std::unique_ptr<AddressBookSession> SqliteAddressBook::open() {
    // The session takes over this connection, so it lives as long as the session does.
    auto connection = std::make_unique<SqliteConnection>(path_, kSchema);
    if (!connection->isOpen()) {
        return nullptr;
    }
    return std::make_unique<SqliteAddressBookSession>(std::move(connection));
}

} // namespace tavmesh::platform
