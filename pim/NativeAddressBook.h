#pragma once

#include "core/LoggableObject.h"
#include "pim/TavContact.h"
#include "pim/TavGroup.h"
#include "platform/contacts/AddressBook.h"

#include <QList>
#include <memory>
#include <optional>

namespace tavmesh {

// Reads and writes contacts and groups in the native address book. Keeps nothing between calls: each
// operation works on a session of its own and saves it explicitly, so one that fails before its save
// leaves the book as it was. Ids are record numbers in decimal. Any thread may call; no lock.
class NativeAddressBook : public LoggableObject {
public:
    using Contacts = QList<std::shared_ptr<TavContact>>;
    using Groups = QList<std::shared_ptr<TavGroup>>;

    explicit NativeAddressBook(std::shared_ptr<platform::AddressBook> book);

    // The new id (also set as the record's uid), or a null text.
    QString createContact(const std::shared_ptr<TavContact>& contact);
    QString createGroup(const std::shared_ptr<TavGroup>& group);
    bool deleteContactWithID(const QString& contactID);
    bool deleteGroupWithID(const QString& groupID);
    std::optional<Contacts> getAllContacts();
    // The people whose note begins with the note marker.
    std::optional<Contacts> getTavmeshContacts();
    std::optional<Groups> getAllGroups();
    std::shared_ptr<TavContact> getContactWithID(const QString& contactID);
    std::shared_ptr<TavGroup> getGroupWithID(const QString& groupID);
    bool addContactWithID(const QString& contactID, const QString& groupID);
    bool deleteContactWithID(const QString& contactID, const QString& groupID);
    std::optional<Contacts> getContactsFromGroupWithID(const QString& groupID);
    // Rewrites the entries of the person that reading maps into a contact and keeps all others.
    bool updateContact(const std::shared_ptr<TavContact>& contact);
    bool updateGroup(const std::shared_ptr<TavGroup>& group);

    // An id as a record number: its leading decimal digits after optional blanks and a sign; 0 when
    // there are none.
    static platform::RecordID recordNumber(const QString& id);

private:
    using Session = platform::AddressBookSession;

    // The private operations, in NativeAddressBookRecords.cpp.
    platform::RecordRef setNativeContact(Session& book, const platform::RecordRef& person, const TavContact& contact);
    platform::RecordRef setNativeGroup(Session& book, const platform::RecordRef& group, const TavGroup& record);
    std::shared_ptr<TavContact> createContactFromNativeContact(Session& book, const platform::RecordRef& person);
    std::shared_ptr<TavGroup> createGroupFromNativeGroup(Session& book, const platform::RecordRef& group);

    std::unique_ptr<Session> open(const char* function);
    // Adds a new record and saves the book: its id, or a null text after logging `failure`.
    QString addNewRecord(Session& book, const platform::RecordRef& record, const QString& failure,
                         const char* function);
    std::optional<Contacts> readPeople(const char* function, bool markedOnly);
    bool changeMembership(const QString& contactID, const QString& groupID, bool add);
    bool deleteRecord(const QString& id, platform::RecordKind kind, const char* function);
    // Writes the ERROR line `format` with the platform's error, when it gave one.
    void logError(const QString& format, const QString& error, const char* function) const;

    std::shared_ptr<platform::AddressBook> book_;
};

} // namespace tavmesh
