#pragma once

#include "platform/contacts/AddressBook.h"

namespace tavmesh::platform {

// The address book in one SQLite file, readable by its owner only. Each session opens its own
// connection on the thread that opens it; saves are SQLite transactions, so sessions on several
// threads (or programs) may share the file. Record numbers are never reused.
class SqliteAddressBook : public AddressBook {
public:
    explicit SqliteAddressBook(const QString& path);

    // "Tavmesh/Native/AddressBook.sqlite" under the application-support folder.
    static QString defaultPath();

    const QString& path() const { return path_; }

    std::unique_ptr<AddressBookSession> open() override;

private:
    const QString path_;
};

} // namespace tavmesh::platform
