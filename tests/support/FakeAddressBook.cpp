/*
 * Wraps each session of a real SQLite book in one that checks the book's fault switches before
 * passing a call on. The switches are read through a reference at the time of the call, so setting
 * or clearing one also affects sessions that are already open. A refused operation returns before
 * it reaches the real session, which therefore stays as it was. Operations without a switch go
 * straight through.
 */
#include "tests/support/FakeAddressBook.h"

namespace tavmesh::test {

using namespace platform;

namespace {

// Owns the real session but only refers to the FakeAddressBook, which must outlive every session
// it opened.
class FakeSession : public AddressBookSession {
public:
    FakeSession(FakeAddressBook& faults, std::unique_ptr<AddressBookSession> real)
        : faults_(faults), real_(std::move(real)) {}

    RecordRef personWithRecordID(RecordID id) override { return real_->personWithRecordID(id); }
    RecordRef groupWithRecordID(RecordID id) override { return real_->groupWithRecordID(id); }
    std::optional<QList<RecordRef>> allPeople() override {
        // Gives no list at all, which a caller can tell from the empty list of an empty book.
        return faults_.failListing ? std::nullopt : real_->allPeople();
    }
    std::optional<QList<RecordRef>> allGroups() override {
        return faults_.failListing ? std::nullopt : real_->allGroups();
    }
    QList<RecordRef> peopleWithName(const QString& name) override { return real_->peopleWithName(name); }
    QList<RecordRef> members(const RecordRef& group) override { return real_->members(group); }
    RecordRef createPerson() override { return real_->createPerson(); }
    RecordRef createGroup() override { return real_->createGroup(); }
    bool setValue(const RecordRef& record, RecordProperty property, const RecordValue& value,
                  QString* error) override {
        // An unset optional equals no property, so writes pass until a test chooses one. Only that
        // property is refused: other values of the same record are still set, which can leave a
        // record partly filled.
        if (faults_.refusedProperty == property) {
            return refuse(faults_.refusedPropertyError, error);
        }
        return real_->setValue(record, property, value, error);
    }
    RecordValue copyValue(const RecordRef& record, RecordProperty property) override {
        return real_->copyValue(record, property);
    }
    bool addMember(const RecordRef& group, const RecordRef& person, QString* error) override {
        // The test is whether a fault is set, not whether it has text: a fault holding a null
        // QString still refuses.
        return faults_.addMemberFault ? refuse(*faults_.addMemberFault, error)
                                      : real_->addMember(group, person, error);
    }
    bool removeMember(const RecordRef& group, const RecordRef& person, QString* error) override {
        return faults_.removeMemberFault ? refuse(*faults_.removeMemberFault, error)
                                         : real_->removeMember(group, person, error);
    }
    bool addRecord(const RecordRef& record, QString* error) override {
        return faults_.addRecordFault ? refuse(*faults_.addRecordFault, error) : real_->addRecord(record, error);
    }
    bool removeRecord(const RecordRef& record, QString* error) override {
        return faults_.removeRecordFault ? refuse(*faults_.removeRecordFault, error)
                                         : real_->removeRecord(record, error);
    }
    bool hasUnsavedChanges() override { return real_->hasUnsavedChanges(); }
    bool save(QString* error) override {
        // A refused save leaves the pending changes in the real session, and hasUnsavedChanges
        // goes on answering from there.
        return faults_.saveFault ? refuse(*faults_.saveFault, error) : real_->save(error);
    }
    RecordID recordID(const RecordRef& record) override { return real_->recordID(record); }

private:
    static bool refuse(const QString& text, QString* error) {
        // Null and empty differ here: QString("") overwrites the caller's error with an empty
        // text, while QString() leaves it untouched. A caller may also pass no error pointer.
        if (!text.isNull() && error) {
            *error = text;
        }
        return false;
    }

    FakeAddressBook& faults_;
    std::unique_ptr<AddressBookSession> real_;
};

} // namespace

// Leaves the count in opens alone, so a test that counts across phases must reset it itself.
void FakeAddressBook::clearFaults() {
    failOpen = false;
    failListing = false;
    refusedProperty.reset();
    refusedPropertyError = QString();
    saveFault.reset();
    addRecordFault.reset();
    removeRecordFault.reset();
    addMemberFault.reset();
    removeMemberFault.reset();
}

std::unique_ptr<AddressBookSession> FakeAddressBook::open() {
    // Counted before the fault is looked at, so failed opens count too; sessions from direct() do
    // not.
    ++opens;
    if (failOpen) {
        return nullptr;
    }
    auto real = real_.open();
    return real ? std::make_unique<FakeSession>(*this, std::move(real)) : nullptr;
}

} // namespace tavmesh::test
