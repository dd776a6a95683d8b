/*
 * Declares an address-book session that works on SQLite through one connection it owns. Lookups
 * and listings hand out RecordRef handles, which callers pass back to read, change, group, add or
 * remove records. Between calls the session holds the loaded records by ID, the added records and
 * the removed IDs.
 */
#pragma once

#include "platform/contacts/AddressBook.h"

#include <QHash>
#include <memory>

namespace tavmesh::platform {

class SqliteConnection;

// A session of SqliteAddressBook: records are read from the file when first asked for and kept in
// the session, changed there, and written back in one transaction by `save`.
class SqliteAddressBookSession : public AddressBookSession {
public:
    explicit SqliteAddressBookSession(std::unique_ptr<SqliteConnection> connection);
    // Defined out of line because deleting `db_` needs the complete SqliteConnection, which is
    // only declared here.
    ~SqliteAddressBookSession() override;

    RecordRef personWithRecordID(RecordID id) override;
    RecordRef groupWithRecordID(RecordID id) override;
    // The optional keeps "no list could be given" apart from a list that is simply empty, so test
    // it before use.
    std::optional<QList<RecordRef>> allPeople() override;
    std::optional<QList<RecordRef>> allGroups() override;
    QList<RecordRef> peopleWithName(const QString& name) override;
    QList<RecordRef> members(const RecordRef& group) override;
    RecordRef createPerson() override;
    RecordRef createGroup() override;
    bool setValue(const RecordRef& record, RecordProperty property, const RecordValue& value,
                  QString* error) override;
    RecordValue copyValue(const RecordRef& record, RecordProperty property) override;
    bool addMember(const RecordRef& group, const RecordRef& person, QString* error) override;
    bool removeMember(const RecordRef& group, const RecordRef& person, QString* error) override;
    bool addRecord(const RecordRef& record, QString* error) override;
    bool removeRecord(const RecordRef& record, QString* error) override;
    bool hasUnsavedChanges() override;
    bool save(QString* error) override;
    RecordID recordID(const RecordRef& record) override;

private:
    RecordRef lookup(RecordID id, RecordKind kind);
    RecordRef load(RecordID id);
    bool loadEntries(AddressBookRecord& record);
    bool loadMembers(AddressBookRecord& record);
    std::optional<QList<RecordRef>> all(RecordKind kind);
    bool belongs(const RecordRef& record) const;
    // The keys are plain addresses: the map keeps no record alive, so an entry is usable only
    // while a RecordRef still holds its record.
    bool writeAll(QHash<AddressBookRecord*, RecordID>& newIDs);
    bool writeRecord(const AddressBookRecord& record, RecordID id, bool isNew, RecordID* assigned);
    bool writeDetails(const AddressBookRecord& record, RecordID id);

    std::unique_ptr<SqliteConnection> db_;
    QHash<RecordID, RecordRef> loaded_;
    QList<RecordRef> added_;
    QList<RecordID> removed_;
    QString failure_; // why the running save failed, when the database cannot say
};

} // namespace tavmesh::platform
