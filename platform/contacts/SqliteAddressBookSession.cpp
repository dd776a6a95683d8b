/*
 * Keeps a working copy of address book records in memory and writes the changes back in one
 * transaction. Records read from the file are cached in loaded_ by number, new ones wait in
 * added_, and the numbers of deleted ones wait in removed_. Lookups go through these before the
 * file, so unsaved edits and removals are visible within the session. Setters change only the
 * record objects and their flags; save then writes removals, changed records and new records, and
 * updates the bookkeeping only after the commit.
 */
#include "platform/contacts/SqliteAddressBookSession.h"

#include "platform/sqlite/SqliteConnection.h"

#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

namespace tavmesh::platform {

namespace {

// How the labelled lists are told apart in the entries table. Stored in the file: never renumber.
enum EntryProperty { kEntryUrl = 1, kEntryPhone = 2, kEntryEmail = 3, kEntryAddress = 4 };

// These codes are stored in records.kind, so existing files depend on their values.
constexpr int kKindPerson = 0;
constexpr int kKindGroup = 1;

const QString kWrongValue = QStringLiteral("The value does not suit the property");
const QString kNotSaved = QStringLiteral("The person has not been saved in the address book");
const QString kNotInBook = QStringLiteral("The record is not in the address book");
const QString kGone = QStringLiteral("Record %1 is no longer in the address book");

int kindCode(RecordKind kind) {
    return kind == RecordKind::Person ? kKindPerson : kKindGroup;
}

// A null text or null bytes are stored as NULL, an empty one as an empty value.
QVariant textOrNull(const QString& text) {
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QVariant bytesOrNull(const QByteArray& bytes) {
    return bytes.isNull() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(bytes);
}

// Stores milliseconds since the epoch, so the time zone is not kept: 01:00 on 1 January 1970 at
// UTC+1 is stored as 0 and loads as midnight UTC. An invalid date becomes NULL.
QVariant dateOrNull(const QDateTime& date) {
    return date.isValid() ? QVariant(date.toMSecsSinceEpoch()) : QVariant(QMetaType::fromType<qint64>());
}

QString displayName(const AddressBookRecord& r) {
    if (r.firstName.isEmpty()) {
        return r.lastName;
    }
    if (r.lastName.isEmpty()) {
        return r.firstName;
    }
    return r.firstName + QLatin1Char(' ') + r.lastName;
}

// Finds the field behind a property, so that setValue and copyValue share one mapping. Null means
// that the property is not a labelled string list.
StringMultiValue* stringList(AddressBookRecord& r, RecordProperty property) {
    switch (property) {
    case RecordProperty::Url:
        return &r.urls;
    case RecordProperty::Phone:
        return &r.phones;
    case RecordProperty::Email:
        return &r.emails;
    default:
        return nullptr;
    }
}

QString* text(AddressBookRecord& r, RecordProperty property) {
    switch (property) {
    case RecordProperty::FirstName:
        return &r.firstName;
    case RecordProperty::LastName:
        return &r.lastName;
    case RecordProperty::Note:
        return &r.note;
    case RecordProperty::GroupName:
        return &r.groupName;
    default:
        return nullptr;
    }
}

// Both sides must agree: GroupName on a group (true, true) and Note on a person (false, false)
// suit, while Note on a group (false, true) does not.
bool suitsKind(RecordKind kind, RecordProperty property) {
    return (property == RecordProperty::GroupName) == (kind == RecordKind::Group);
}

// An absent value resets the field to its default, which for a text is null and so is stored as
// NULL. A value of another type leaves the field as it was.
template <class T> bool assign(T& field, const RecordValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        field = T();
        return true;
    }
    if (const T* given = std::get_if<T>(&value)) {
        field = *given;
        return true;
    }
    return false;
}

void fail(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

} // namespace

SqliteAddressBookSession::SqliteAddressBookSession(std::unique_ptr<SqliteConnection> connection)
    : db_(std::move(connection)) {}

// Defined here, where SqliteConnection is a complete type, because destroying the owned connection
// needs that.
SqliteAddressBookSession::~SqliteAddressBookSession() = default;

// Reads the record with its lists and enters it in loaded_ only when all parts were read, so a
// half-read record is not cached. It does not look in loaded_ first: loading a number that is
// already held would put a second object in its place, and belongs would then disown the first.
// Call it through lookup.
RecordRef SqliteAddressBookSession::load(RecordID id) {
    QSqlQuery q(db_->database());
    if (!db_->run(q,
                  QStringLiteral("SELECT kind, first_name, last_name, note, birthday, image, group_name "
                                 "FROM records WHERE id = ?"),
                  {id}) ||
        !q.next()) {
        return nullptr;
    }
    auto record = std::make_shared<AddressBookRecord>(q.value(0).toInt() == kKindGroup ? RecordKind::Group
                                                                                        : RecordKind::Person);
    record->id = id;
    record->inBook = true;
    record->firstName = q.value(1).toString();
    record->lastName = q.value(2).toString();
    record->note = q.value(3).toString();
    // Without this check a NULL would convert to 0 and give the person a birthday on 1 January
    // 1970.
    if (!q.value(4).isNull()) {
        record->birthday = QDateTime::fromMSecsSinceEpoch(q.value(4).toLongLong(), QTimeZone::utc());
    }
    record->image = q.value(5).toByteArray();
    record->groupName = q.value(6).toString();
    if (!loadEntries(*record) || !loadMembers(*record)) {
        return nullptr;
    }
    loaded_.insert(id, record);
    return record;
}

// Sorting by position restores each list to the order in which writeDetails stored it. Rows with
// an unknown property code are skipped.
bool SqliteAddressBookSession::loadEntries(AddressBookRecord& record) {
    QSqlQuery q(db_->database());
    if (!db_->run(q,
                  QStringLiteral("SELECT property, label, value, street, city, state, zip, country "
                                 "FROM entries WHERE record_id = ? ORDER BY property, position"),
                  {record.id})) {
        return false;
    }
    while (q.next()) {
        const QString label = q.value(1).toString();
        switch (q.value(0).toInt()) {
        case kEntryUrl:
            record.urls.append({label, q.value(2).toString()});
            break;
        case kEntryPhone:
            record.phones.append({label, q.value(2).toString()});
            break;
        case kEntryEmail:
            record.emails.append({label, q.value(2).toString()});
            break;
        case kEntryAddress:
            record.addresses.append({label,
                                     {q.value(3).toString(), q.value(4).toString(), q.value(5).toString(),
                                      q.value(6).toString(), q.value(7).toString()}});
            break;
        default:
            break;
        }
    }
    return true;
}

// Only the numbers are read here; the people themselves are loaded when members asks for them.
bool SqliteAddressBookSession::loadMembers(AddressBookRecord& record) {
    if (record.kind != RecordKind::Group) {
        return true;
    }
    QSqlQuery q(db_->database());
    if (!db_->run(q, QStringLiteral("SELECT person_id FROM members WHERE group_id = ? ORDER BY position"),
                  {record.id})) {
        return false;
    }
    while (q.next()) {
        record.members.append(q.value(0).toInt());
    }
    return true;
}

// Gives one shared object per number, so all callers in the session see the same edits. A removed
// record must be ruled out first, because its row stays in the file until save and would otherwise
// be loaded again. A record of the other kind is still cached, though the answer is null.
RecordRef SqliteAddressBookSession::lookup(RecordID id, RecordKind kind) {
    if (id == kInvalidRecordID || removed_.contains(id)) {
        return nullptr;
    }
    RecordRef record = loaded_.value(id);
    if (!record) {
        record = load(id);
    }
    return record && record->kind == kind ? record : nullptr;
}

RecordRef SqliteAddressBookSession::personWithRecordID(RecordID id) {
    return lookup(id, RecordKind::Person);
}

RecordRef SqliteAddressBookSession::groupWithRecordID(RecordID id) {
    return lookup(id, RecordKind::Group);
}

// Combines the file's numbers with the session's state. With 1, 2 and 3 in the file, 2 removed but
// not yet saved and one new record added, the result is 1, 3 and the new one. A record that cannot
// be loaded is left out; only a failure of the number query itself gives nothing.
std::optional<QList<RecordRef>> SqliteAddressBookSession::all(RecordKind kind) {
    QSqlQuery q(db_->database());
    if (!db_->run(q, QStringLiteral("SELECT id FROM records WHERE kind = ? ORDER BY id"), {kindCode(kind)})) {
        return std::nullopt;
    }
    // The numbers are collected before any record is loaded, since each lookup may run queries of
    // its own.
    QList<RecordID> ids;
    while (q.next()) {
        ids.append(q.value(0).toInt());
    }
    QList<RecordRef> result;
    for (RecordID id : ids) {
        if (RecordRef record = lookup(id, kind)) {
            result.append(record);
        }
    }
    for (const RecordRef& record : added_) {
        if (record->kind == kind) {
            result.append(record);
        }
    }
    return result;
}

std::optional<QList<RecordRef>> SqliteAddressBookSession::allPeople() {
    return all(RecordKind::Person);
}

std::optional<QList<RecordRef>> SqliteAddressBookSession::allGroups() {
    return all(RecordKind::Group);
}

// Compares in memory rather than in SQL, so names changed but not yet saved are matched too; the
// price is that all people get loaded. If the book cannot be read, the result is empty.
QList<RecordRef> SqliteAddressBookSession::peopleWithName(const QString& name) {
    QList<RecordRef> result;
    if (name.isEmpty()) {
        return result;
    }
    for (const RecordRef& person : all(RecordKind::Person).value_or(QList<RecordRef>())) {
        if (displayName(*person).compare(name, Qt::CaseInsensitive) == 0) {
            result.append(person);
        }
    }
    return result;
}

QList<RecordRef> SqliteAddressBookSession::members(const RecordRef& group) {
    QList<RecordRef> result;
    if (!group || group->kind != RecordKind::Group) {
        return result;
    }
    // A number whose person can no longer be found is passed over, so the result may be shorter
    // than the stored list.
    for (RecordID id : group->members) {
        if (RecordRef person = personWithRecordID(id)) {
            result.append(person);
        }
    }
    return result;
}

RecordRef SqliteAddressBookSession::createPerson() {
    return std::make_shared<AddressBookRecord>(RecordKind::Person);
}

RecordRef SqliteAddressBookSession::createGroup() {
    return std::make_shared<AddressBookRecord>(RecordKind::Group);
}

// The first branch that knows the property picks the field, and assign checks the type. The record
// is marked changed only on success, but even when the new value equals the old one.
bool SqliteAddressBookSession::setValue(const RecordRef& record, RecordProperty property,
                                        const RecordValue& value, QString* error) {
    if (!record || !suitsKind(record->kind, property)) {
        fail(error, kWrongValue);
        return false;
    }
    AddressBookRecord& r = *record;
    bool ok = false;
    if (QString* field = text(r, property)) {
        ok = assign(*field, value);
    } else if (StringMultiValue* list = stringList(r, property)) {
        ok = assign(*list, value);
    } else if (property == RecordProperty::Address) {
        ok = assign(r.addresses, value);
    } else if (property == RecordProperty::Birthday) {
        ok = assign(r.birthday, value);
    } else if (property == RecordProperty::Image) {
        ok = assign(r.image, value);
    }
    if (!ok) {
        fail(error, kWrongValue);
        return false;
    }
    r.changed = true;
    return true;
}

// A null text is reported as absent, but an empty one comes back as an empty text. For the
// labelled lists there is no such difference: an empty list reads as absent.
RecordValue SqliteAddressBookSession::copyValue(const RecordRef& record, RecordProperty property) {
    if (!record || !suitsKind(record->kind, property)) {
        return {};
    }
    AddressBookRecord& r = *record;
    if (const QString* field = text(r, property)) {
        return field->isNull() ? RecordValue() : RecordValue(*field);
    }
    if (const StringMultiValue* list = stringList(r, property)) {
        return list->isEmpty() ? RecordValue() : RecordValue(*list);
    }
    switch (property) {
    case RecordProperty::Address:
        return r.addresses.isEmpty() ? RecordValue() : RecordValue(r.addresses);
    case RecordProperty::Birthday:
        return r.birthday.isValid() ? RecordValue(r.birthday) : RecordValue();
    case RecordProperty::Image:
        return r.image.isNull() ? RecordValue() : RecordValue(r.image);
    default:
        return {};
    }
}

bool SqliteAddressBookSession::addMember(const RecordRef& group, const RecordRef& person, QString* error) {
    if (!group || group->kind != RecordKind::Group || !person || person->kind != RecordKind::Person) {
        fail(error, kWrongValue);
        return false;
    }
    // Both tests are needed. A person added but not yet saved is in the book without a number, and
    // a removed one keeps its number but is no longer in the book. Groups store members by number,
    // so neither can be referred to.
    if (person->id == kInvalidRecordID || !person->inBook) {
        fail(error, kNotSaved);
        return false;
    }
    if (!group->members.contains(person->id)) {
        group->members.append(person->id);
        group->changed = true;
    }
    return true;
}

bool SqliteAddressBookSession::removeMember(const RecordRef& group, const RecordRef& person, QString* error) {
    if (!group || group->kind != RecordKind::Group || !person || person->kind != RecordKind::Person) {
        fail(error, kWrongValue);
        return false;
    }
    // An unsaved person has the invalid number, which addMember lets into no group, so nothing is
    // removed for it.
    if (group->members.removeAll(person->id) > 0) {
        group->changed = true;
    }
    return true;
}

// Compares object identity, not content: a record from another session may carry the same number
// but is a different object. An unknown number yields null from loaded_, which equals no real
// record.
bool SqliteAddressBookSession::belongs(const RecordRef& record) const {
    return added_.contains(record) || (record->id != kInvalidRecordID && loaded_.value(record->id) == record);
}

bool SqliteAddressBookSession::addRecord(const RecordRef& record, QString* error) {
    if (!record) {
        fail(error, kNotInBook);
        return false;
    }
    // Adding a record that the session already holds succeeds without a second entry in added_,
    // which would be inserted twice.
    if (belongs(record)) {
        return true;
    }
    if (record->inBook || record->id != kInvalidRecordID) {
        // A record of another session, or one that was removed.
        fail(error, kNotInBook);
        return false;
    }
    record->inBook = true;
    record->changed = true;
    added_.append(record);
    return true;
}

// A record still waiting in added_ is simply dropped, as the file has no row for it. It has no
// number yet, so addRecord accepts it again later. A loaded one is queued in removed_ for save and
// keeps its number, so addRecord refuses it from then on.
bool SqliteAddressBookSession::removeRecord(const RecordRef& record, QString* error) {
    if (!record || !belongs(record)) {
        fail(error, kNotInBook);
        return false;
    }
    record->inBook = false;
    if (added_.removeAll(record) == 0) {
        loaded_.remove(record->id);
        removed_.append(record->id);
        if (record->kind == RecordKind::Person) {
            // The file drops the memberships with the person; the groups held here follow.
            for (const RecordRef& group : std::as_const(loaded_)) {
                group->members.removeAll(record->id);
            }
        }
    }
    return true;
}

// Adding a record and removing it again before a save leaves nothing to write.
bool SqliteAddressBookSession::hasUnsavedChanges() {
    if (!added_.isEmpty() || !removed_.isEmpty()) {
        return true;
    }
    for (const RecordRef& record : std::as_const(loaded_)) {
        if (record->changed) {
            return true;
        }
    }
    return false;
}

// Inserts a new record or updates an existing one, then writes its lists. For a new record `id` is
// ignored and `assigned` must not be null, as it receives the number from the database.
bool SqliteAddressBookSession::writeRecord(const AddressBookRecord& r, RecordID id, bool isNew,
                                           RecordID* assigned) {
    QSqlQuery q(db_->database());
    // Both statements below name these six columns in this order; the seventh value is the kind
    // for an insert and the number for an update.
    const QVariantList values{textOrNull(r.firstName), textOrNull(r.lastName), textOrNull(r.note),
                              dateOrNull(r.birthday),  bytesOrNull(r.image),   textOrNull(r.groupName)};
    if (isNew) {
        if (!db_->run(q,
                      QStringLiteral("INSERT INTO records (first_name, last_name, note, birthday, image, "
                                     "group_name, kind) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                      values + QVariantList{kindCode(r.kind)})) {
            return false;
        }
        *assigned = q.lastInsertId().toInt();
        return writeDetails(r, *assigned);
    }
    if (!db_->run(q,
                  QStringLiteral("UPDATE records SET first_name = ?, last_name = ?, note = ?, birthday = ?, "
                                 "image = ?, group_name = ? WHERE id = ?"),
                  values + QVariantList{id})) {
        return false;
    }
    // An update that matches no row is no error to SQLite, yet it means the record was deleted
    // from the file after this session loaded it. The reason goes into failure_, and save then
    // rolls back everything.
    if (q.numRowsAffected() != 1) {
        failure_ = kGone.arg(id);
        return false;
    }
    // The lists are replaced as a whole: old rows are deleted and the current ones inserted, so
    // positions run from 0 without gaps. For a person the second delete matches nothing, since it
    // goes by group_id.
    QSqlQuery clear(db_->database());
    QSqlQuery clearMembers(db_->database());
    return db_->run(clear, QStringLiteral("DELETE FROM entries WHERE record_id = ?"), {id}) &&
           db_->run(clearMembers, QStringLiteral("DELETE FROM members WHERE group_id = ?"), {id}) &&
           writeDetails(r, id);
}

// Writes each list element as one row with its index as position. Two phones, for instance, become
// two rows with property 2 and positions 0 and 1. The record must have no such rows yet, or old
// and new entries would mix when loaded.
bool SqliteAddressBookSession::writeDetails(const AddressBookRecord& r, RecordID id) {
    const QString insertEntry = QStringLiteral(
        "INSERT INTO entries (record_id, property, position, label, value, street, city, state, zip, country) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const QVariant noText(QMetaType::fromType<QString>());
    const auto strings = [&](int property, const StringMultiValue& list) {
        for (qsizetype i = 0; i < list.size(); ++i) {
            QSqlQuery q(db_->database());
            if (!db_->run(q, insertEntry,
                          {id, property, i, textOrNull(list[i].label), textOrNull(list[i].value), noText, noText,
                           noText, noText, noText})) {
                return false;
            }
        }
        return true;
    };
    if (!strings(kEntryUrl, r.urls) || !strings(kEntryPhone, r.phones) || !strings(kEntryEmail, r.emails)) {
        return false;
    }
    for (qsizetype i = 0; i < r.addresses.size(); ++i) {
        const PostalAddress& a = r.addresses[i].value;
        QSqlQuery q(db_->database());
        if (!db_->run(q, insertEntry,
                      {id, kEntryAddress, i, textOrNull(r.addresses[i].label), noText, textOrNull(a.street),
                       textOrNull(a.city), textOrNull(a.state), textOrNull(a.zip), textOrNull(a.country)})) {
            return false;
        }
    }
    // The primary key allows a person only once per group; addMember keeps the list free of
    // duplicates. People have no members, so the loop does nothing for them.
    for (qsizetype i = 0; i < r.members.size(); ++i) {
        QSqlQuery q(db_->database());
        if (!db_->run(q, QStringLiteral("INSERT INTO members (group_id, person_id, position) VALUES (?, ?, ?)"),
                      {id, r.members[i], i})) {
            return false;
        }
    }
    return true;
}

// Runs inside the transaction that save opens and stops at the first failure. New numbers are
// collected in newIDs instead of being set on the records, because a later step or the commit may
// still fail and they would then name no row.
bool SqliteAddressBookSession::writeAll(QHash<AddressBookRecord*, RecordID>& newIDs) {
    for (RecordID id : std::as_const(removed_)) {
        QSqlQuery q(db_->database());
        // A record that is already gone from the file counts as deleted, unlike an update, which
        // fails in that case.
        if (!db_->run(q, QStringLiteral("DELETE FROM records WHERE id = ?"), {id})) {
            return false;
        }
    }
    for (const RecordRef& record : std::as_const(loaded_)) {
        if (record->changed && !writeRecord(*record, record->id, false, nullptr)) {
            return false;
        }
    }
    for (const RecordRef& record : std::as_const(added_)) {
        RecordID id = kInvalidRecordID;
        if (!writeRecord(*record, kInvalidRecordID, true, &id)) {
            return false;
        }
        newIDs.insert(record.get(), id);
    }
    return true;
}

bool SqliteAddressBookSession::save(QString* error) {
    if (!hasUnsavedChanges()) {
        return true;
    }
    QHash<AddressBookRecord*, RecordID> newIDs;
    // Clears the reason left by an earlier failed save, which would otherwise hide the database's
    // error.
    failure_.clear();
    if (!db_->begin()) {
        fail(error, db_->lastError());
        return false;
    }
    // If a write or the commit fails, the transaction is undone and the session keeps its lists
    // and changed flags, so the same changes are still pending for another save.
    if (!writeAll(newIDs) || !db_->commit()) {
        db_->rollback();
        fail(error, failure_.isEmpty() ? db_->lastError() : failure_);
        return false;
    }
    // After the commit the new records get their numbers and move to loaded_, where lookup finds
    // them as the same objects the caller holds.
    for (const RecordRef& record : std::as_const(added_)) {
        record->id = newIDs.value(record.get());
        loaded_.insert(record->id, record);
    }
    added_.clear();
    removed_.clear();
    // Runs after the move above, so the flags of the new records are cleared along with those of
    // the loaded ones.
    for (const RecordRef& record : std::as_const(loaded_)) {
        record->changed = false;
    }
    return true;
}

RecordID SqliteAddressBookSession::recordID(const RecordRef& record) {
    return record ? record->id : kInvalidRecordID;
}

} // namespace tavmesh::platform
