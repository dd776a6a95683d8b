#pragma once

#include "platform/contacts/SqliteAddressBook.h"

#include <optional>

namespace tavmesh::test {

// An address book over a real SQLite book whose sessions can be made to refuse chosen operations.
// A fault holds the error text the refusal gives; a null text refuses without an error.
class FakeAddressBook : public platform::AddressBook {
public:
    explicit FakeAddressBook(const QString& path) : real_(path) {}

    std::unique_ptr<platform::AddressBookSession> open() override;

    // A session on the same file without faults, to set up and look at the book.
    std::unique_ptr<platform::AddressBookSession> direct() { return real_.open(); }

    // Every switch below back to "no fault".
    void clearFaults();

    int opens = 0;
    bool failOpen = false;
    bool failListing = false; // allPeople and allGroups give no list
    std::optional<platform::RecordProperty> refusedProperty;
    QString refusedPropertyError;
    std::optional<QString> saveFault;
    std::optional<QString> addRecordFault;
    std::optional<QString> removeRecordFault;
    std::optional<QString> addMemberFault;
    std::optional<QString> removeMemberFault;

private:
    platform::SqliteAddressBook real_;
};

} // namespace tavmesh::test
