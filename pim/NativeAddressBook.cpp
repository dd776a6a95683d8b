/*
 * Reads and changes people and groups in the platform's address book, converting between native
 * records and TavContact or TavGroup objects. Each operation opens a session of its own, finds or
 * creates its records there and, if it changes something, saves that session before reporting
 * success. Record ids travel as decimal text: the create operations store the new id as the
 * object's uid, and the update operations find the record again by it. Failures come back as a
 * null string, false, a null pointer or nullopt, depending on the operation.
 */
#include "pim/NativeAddressBook.h"

#include "pim/NoteMarker.h"

#include <algorithm>
#include <limits>

namespace tavmesh {

using platform::RecordKind;
using platform::RecordProperty;
using platform::RecordRef;

namespace {

constexpr auto kClassName = "NativeAddressBook";
constexpr auto kCreateContactFunction = "-[NativeAddressBook createContact:]";
constexpr auto kCreateGroupFunction = "-[NativeAddressBook createGroup:]";
constexpr auto kDeleteContactFunction = "-[NativeAddressBook deleteContactWithID:]";
constexpr auto kDeleteGroupFunction = "-[NativeAddressBook deleteGroupWithID:]";
constexpr auto kGetAllContactsFunction = "-[NativeAddressBook getAllContacts]";
constexpr auto kGetTavmeshContactsFunction = "-[NativeAddressBook getTavmeshContacts]";
constexpr auto kGetAllGroupsFunction = "-[NativeAddressBook getAllGroups]";
constexpr auto kGetContactFunction = "-[NativeAddressBook getContactWithID:]";
constexpr auto kGetGroupFunction = "-[NativeAddressBook getGroupWithID:]";
constexpr auto kAddMemberFunction = "-[NativeAddressBook addContactWithID:toGroupWithID:]";
constexpr auto kRemoveMemberFunction = "-[NativeAddressBook deleteContactWithID:fromGroupWithID:]";
constexpr auto kGetMembersFunction = "-[NativeAddressBook getContactsFromGroupWithID:]";
constexpr auto kUpdateContactFunction = "-[NativeAddressBook updateContact:]";
constexpr auto kUpdateGroupFunction = "-[NativeAddressBook updateGroup:]";

// Texts with %1 go through logError, which puts the session's error text in its place; the others
// are logged as they stand.
const QString kCannotOpen = QStringLiteral("Cannot open the address book");
const QString kPersonAlreadyExists = QStringLiteral("Person already exists");
const QString kErrorCreatingContact = QStringLiteral("Error creating native contact");
const QString kErrorAddingContact = QStringLiteral("Error adding contact: %1");
const QString kErrorCreatingGroup = QStringLiteral("Error creating native group");
const QString kErrorAddingGroup = QStringLiteral("Error adding group: %1");
const QString kErrorDeleting = QStringLiteral("Error deleting a contact %1");
const QString kContactDoesNotExist = QStringLiteral("Contact does not exist");
const QString kGroupDoesNotExist = QStringLiteral("Group does not exist");
const QString kErrorAddingMember = QStringLiteral("Error adding member to group: %1");
const QString kErrorRemovingMember = QStringLiteral("Error removing member from group: %1");
const QString kContactNotFound = QStringLiteral("Contact not found");
const QString kErrorUpdatingContact = QStringLiteral("Error updating contact");
const QString kErrorSavingUpdate = QStringLiteral("Error updating contact: %1");
const QString kGroupNotFound = QStringLiteral("Group not found");
const QString kErrorRemovingGroupMember = QStringLiteral("Error removing group member: %1");
const QString kErrorUpdatingGroup = QStringLiteral("Error updating group");

// Saves when the session holds anything unsaved.
bool saveIfChanged(platform::AddressBookSession& book, QString* error) {
    // A session with nothing unsaved counts as success and leaves the error untouched.
    return !book.hasUnsavedChanges() || book.save(error);
}

} // namespace

NativeAddressBook::NativeAddressBook(std::shared_ptr<platform::AddressBook> book)
    : LoggableObject(QLatin1String(kClassName)), book_(std::move(book)) {}

// Reads a leading number: white space is skipped, one sign is accepted, and reading stops at the
// first character that is not an ASCII digit. " -12a" gives -12, while an empty text or "abc"
// gives 0, which is then looked up like any other number.
platform::RecordID NativeAddressBook::recordNumber(const QString& id) {
    qsizetype i = 0;
    while (i < id.size() && id.at(i).isSpace()) {
        ++i;
    }
    bool negative = false;
    if (i < id.size() && (id.at(i) == u'+' || id.at(i) == u'-')) {
        negative = id.at(i) == u'-';
        ++i;
    }
    // Out-of-range numbers saturate at the 32-bit limits.
    constexpr qint64 kCap = qint64(std::numeric_limits<qint32>::max()) + 1;
    // The cap is 2147483648, one above the largest positive value, so that the smallest negative
    // one can still be reached. "3000000000" is capped there at its last digit and then clamped to
    // 2147483647; with a minus sign it gives -2147483648. Capping at each digit also keeps long
    // inputs from overflowing 64 bits.
    qint64 magnitude = 0;
    // isDigit also accepts digits of other scripts, for which subtracting '0' would give a wrong
    // value; the bound of 128 keeps them out.
    for (; i < id.size() && id.at(i).isDigit() && id.at(i).unicode() < 128; ++i) {
        magnitude = std::min(kCap, magnitude * 10 + (id.at(i).unicode() - u'0'));
    }
    return static_cast<platform::RecordID>(std::clamp<qint64>(
        negative ? -magnitude : magnitude, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// A null error writes no log line, so a caller can fail without a message; an empty error that is
// not null is still logged.
void NativeAddressBook::logError(const QString& format, const QString& error, const char* function) const {
    if (!error.isNull()) {
        log()->errorMessage(format.arg(error), function);
    }
}

// A missing address book and a refused session look the same to callers: null, already logged
// under the calling function's name. Callers therefore return without logging again.
std::unique_ptr<platform::AddressBookSession> NativeAddressBook::open(const char* function) {
    std::unique_ptr<Session> session = book_ ? book_->open() : nullptr;
    if (!session) {
        log()->errorMessage(kCannotOpen, function);
    }
    return session;
}

// Adds the record and saves, and only then asks for its id. The result is a null string when
// adding or saving fails, or when the record has no valid id afterwards; the create operations
// test for exactly that.
QString NativeAddressBook::addNewRecord(Session& book, const RecordRef& record, const QString& failure,
                                        const char* function) {
    QString error;
    // A failed add skips the save, so the error text belongs to the step that failed.
    if (!book.addRecord(record, &error) || !saveIfChanged(book, &error)) {
        logError(failure, error, function);
        return {};
    }
    const platform::RecordID id = book.recordID(record);
    return id == platform::kInvalidRecordID ? QString() : QString::number(id);
}

QString NativeAddressBook::createContact(const std::shared_ptr<TavContact>& contact) {
    if (!contact) {
        return {};
    }
    const auto book = open(kCreateContactFunction);
    if (!book) {
        return {};
    }
    // A single person found under this name is enough to refuse the contact, before any native
    // record is made.
    if (!book->peopleWithName(contact->name()).isEmpty()) {
        log()->errorMessage(kPersonAlreadyExists, kCreateContactFunction);
        return {};
    }
    // The new person is filled in before it is added to the book, so a failure here leaves nothing
    // to save.
    const RecordRef person = setNativeContact(*book, book->createPerson(), *contact);
    if (!person) {
        log()->errorMessage(kErrorCreatingContact, kCreateContactFunction);
        return {};
    }
    const QString id = addNewRecord(*book, person, kErrorAddingContact, kCreateContactFunction);
    // The uid is set only once there is a real id; after a failure the caller's contact keeps the
    // one it had.
    if (!id.isNull()) {
        contact->setUid(id);
    }
    return id;
}

// Follows the steps of createContact but makes no lookup by name first.
QString NativeAddressBook::createGroup(const std::shared_ptr<TavGroup>& group) {
    if (!group) {
        return {};
    }
    const auto book = open(kCreateGroupFunction);
    if (!book) {
        return {};
    }
    const RecordRef native = setNativeGroup(*book, book->createGroup(), *group);
    if (!native) {
        log()->errorMessage(kErrorCreatingGroup, kCreateGroupFunction);
        return {};
    }
    const QString id = addNewRecord(*book, native, kErrorAddingGroup, kCreateGroupFunction);
    if (!id.isNull()) {
        group->setUid(id);
    }
    return id;
}

// Shared by the deletion of contacts and groups; the kind selects the lookup, so a group's number
// is not searched among people. Removal alone changes just the session, and the save that follows
// makes it last.
bool NativeAddressBook::deleteRecord(const QString& id, RecordKind kind, const char* function) {
    const auto book = open(function);
    if (!book) {
        return false;
    }
    const platform::RecordID number = recordNumber(id);
    const RecordRef record =
        kind == RecordKind::Person ? book->personWithRecordID(number) : book->groupWithRecordID(number);
    // An unknown id returns false without a log line, unlike in the membership and update
    // operations.
    if (!record) {
        return false;
    }
    QString error;
    if (!book->removeRecord(record, &error)) {
        logError(kErrorDeleting, error, function);
        return false;
    }
    if (!saveIfChanged(*book, &error)) {
        logError(kErrorAddingGroup, error, function);
        return false;
    }
    return true;
}

bool NativeAddressBook::deleteContactWithID(const QString& contactID) {
    return deleteRecord(contactID, RecordKind::Person, kDeleteContactFunction);
}

bool NativeAddressBook::deleteGroupWithID(const QString& groupID) {
    return deleteRecord(groupID, RecordKind::Group, kDeleteGroupFunction);
}

// Returns nullopt when the session or the list of people cannot be had, and an empty list when
// nobody qualifies, so callers can tell failure from an empty book.
std::optional<NativeAddressBook::Contacts> NativeAddressBook::readPeople(const char* function, bool markedOnly) {
    const auto book = open(function);
    if (!book) {
        return std::nullopt;
    }
    const auto people = book->allPeople();
    if (!people) {
        return std::nullopt;
    }
    Contacts contacts;
    for (const RecordRef& person : *people) {
        const auto note = book->copyValue(person, RecordProperty::Note);
        // The property value can hold other types than text; get_if then gives null, and the
        // person counts as unmarked.
        const QString* text = std::get_if<QString>(&note);
        // The marker has to open the note; one further inside does not count.
        if (markedOnly && !(text && text->startsWith(kNoteMarker))) {
            continue;
        }
        // People that cannot be converted are left out, so the result may be shorter than the
        // native list.
        if (auto contact = createContactFromNativeContact(*book, person)) {
            contacts.append(contact);
        }
    }
    return contacts;
}

std::optional<NativeAddressBook::Contacts> NativeAddressBook::getAllContacts() {
    return readPeople(kGetAllContactsFunction, false);
}

std::optional<NativeAddressBook::Contacts> NativeAddressBook::getTavmeshContacts() {
    return readPeople(kGetTavmeshContactsFunction, true);
}

std::optional<NativeAddressBook::Groups> NativeAddressBook::getAllGroups() {
    const auto book = open(kGetAllGroupsFunction);
    if (!book) {
        return std::nullopt;
    }
    const auto natives = book->allGroups();
    // As with people, an unreadable list gives nullopt, whereas a book without groups gives an
    // empty list.
    if (!natives) {
        return std::nullopt;
    }
    Groups groups;
    for (const RecordRef& native : *natives) {
        if (auto group = createGroupFromNativeGroup(*book, native)) {
            groups.append(group);
        }
    }
    return groups;
}

// Null stands for a failed open, an unknown id or a failed conversion; of these, only the failed
// open is logged here.
std::shared_ptr<TavContact> NativeAddressBook::getContactWithID(const QString& contactID) {
    const auto book = open(kGetContactFunction);
    if (!book) {
        return nullptr;
    }
    const RecordRef person = book->personWithRecordID(recordNumber(contactID));
    return person ? createContactFromNativeContact(*book, person) : nullptr;
}

std::shared_ptr<TavGroup> NativeAddressBook::getGroupWithID(const QString& groupID) {
    const auto book = open(kGetGroupFunction);
    if (!book) {
        return nullptr;
    }
    const RecordRef group = book->groupWithRecordID(recordNumber(groupID));
    return group ? createGroupFromNativeGroup(*book, group) : nullptr;
}

// Adds or removes one member; the flag selects the session call, the error text and the function
// name in the log. Both records must exist. The contact is looked up first, so when both are
// missing only the contact is reported.
bool NativeAddressBook::changeMembership(const QString& contactID, const QString& groupID, bool add) {
    const char* function = add ? kAddMemberFunction : kRemoveMemberFunction;
    const auto book = open(function);
    if (!book) {
        return false;
    }
    const RecordRef person = book->personWithRecordID(recordNumber(contactID));
    if (!person) {
        log()->errorMessage(kContactDoesNotExist, function);
        return false;
    }
    const RecordRef group = book->groupWithRecordID(recordNumber(groupID));
    if (!group) {
        log()->errorMessage(kGroupDoesNotExist, function);
        return false;
    }
    QString error;
    const bool changed = add ? book->addMember(group, person, &error) : book->removeMember(group, person, &error);
    if (!changed) {
        logError(add ? kErrorAddingMember : kErrorRemovingMember, error, function);
        return false;
    }
    // The membership change so far exists only in the session; true is returned only after it has
    // been saved.
    if (!saveIfChanged(*book, &error)) {
        logError(kErrorAddingGroup, error, function);
        return false;
    }
    return true;
}

bool NativeAddressBook::addContactWithID(const QString& contactID, const QString& groupID) {
    return changeMembership(contactID, groupID, true);
}

bool NativeAddressBook::deleteContactWithID(const QString& contactID, const QString& groupID) {
    return changeMembership(contactID, groupID, false);
}

std::optional<NativeAddressBook::Contacts> NativeAddressBook::getContactsFromGroupWithID(const QString& groupID) {
    const auto book = open(kGetMembersFunction);
    if (!book) {
        return std::nullopt;
    }
    const RecordRef group = book->groupWithRecordID(recordNumber(groupID));
    // An unknown group gives nullopt, a group without members an empty list.
    if (!group) {
        return std::nullopt;
    }
    Contacts contacts;
    for (const RecordRef& person : book->members(group)) {
        if (auto contact = createContactFromNativeContact(*book, person)) {
            contacts.append(contact);
        }
    }
    return contacts;
}

// Finds the person by the contact's uid, as set by createContact, and overwrites that record in
// place. It does not create a missing person.
bool NativeAddressBook::updateContact(const std::shared_ptr<TavContact>& contact) {
    if (!contact) {
        return false;
    }
    const auto book = open(kUpdateContactFunction);
    if (!book) {
        return false;
    }
    const RecordRef person = book->personWithRecordID(recordNumber(contact->uid()));
    if (!person) {
        log()->errorMessage(kContactNotFound, kUpdateContactFunction);
        return false;
    }
    if (!setNativeContact(*book, person, *contact)) {
        log()->errorMessage(kErrorUpdatingContact, kUpdateContactFunction);
        return false;
    }
    QString error;
    // When writing the fields left nothing unsaved, no save is made and the update still succeeds.
    if (!saveIfChanged(*book, &error)) {
        logError(kErrorSavingUpdate, error, kUpdateContactFunction);
        return false;
    }
    return true;
}

bool NativeAddressBook::updateGroup(const std::shared_ptr<TavGroup>& group) {
    if (!group) {
        return false;
    }
    const auto book = open(kUpdateGroupFunction);
    if (!book) {
        return false;
    }
    const RecordRef native = book->groupWithRecordID(recordNumber(group->uid()));
    if (!native) {
        log()->errorMessage(kGroupNotFound, kUpdateGroupFunction);
        return false;
    }
    // The old members are taken out first so that none of them lingers beside what setNativeGroup
    // writes. The first failed removal ends the update before anything is saved.
    for (const RecordRef& member : book->members(native)) {
        QString error;
        if (!book->removeMember(native, member, &error)) {
            logError(kErrorRemovingGroupMember, error, kUpdateGroupFunction);
            return false;
        }
    }
    if (!setNativeGroup(*book, native, *group)) {
        log()->errorMessage(kErrorUpdatingGroup, kUpdateGroupFunction);
        return false;
    }
    QString error;
    // One save covers both the removals and the new content, so neither is saved by this method
    // without the other.
    if (!saveIfChanged(*book, &error)) {
        logError(kErrorSavingUpdate, error, kUpdateGroupFunction);
        return false;
    }
    return true;
}

} // namespace tavmesh
