// NativeAddressBook's private operations: contacts and groups written into native records and read
// back from them.
#include "pim/NativeAddressBook.h"

#include "pim/NoteMarker.h"

namespace tavmesh {

using platform::AddressMultiValue;
using platform::Labeled;
using platform::PostalAddress;
using platform::RecordProperty;
using platform::RecordRef;
using platform::RecordValue;
using platform::StringMultiValue;

namespace {

// The writing operations pass these names to the log; the reading ones log nothing and only answer
// null.
constexpr auto kSetNativeContactFunction = "-[NativeAddressBook(private) setNativeContact:accordingToTavContact:]";
constexpr auto kSetNativeGroupFunction =
    "-[NativeAddressBook(private) setNativeGroup:accordingToTavGroup:usingAddressBook:]";

const QString kErrorAddingContact = QStringLiteral("Error adding contact: %1");
const QString kPersonDoesNotExist = QStringLiteral("Person does not exist");
const QString kErrorAddingPersonToGroup = QStringLiteral("Error adding person to a group: %1");

// Which native label stands for which type of a table, the same way in and out.
using Labels = QList<std::pair<int, QString>>;

// Built on the first call and shared afterwards. A native label that is missing here is neither
// read by readEntries nor changed by merged, so a number under it stays in the book but does not
// show in the contact.
const Labels& phoneLabels() {
    namespace L = platform::ContactLabel;
    static const Labels labels{{TavContact::kPhoneMain, L::kPhoneMain},
                               {TavContact::kPhoneMobile, L::kPhoneMobile},
                               {TavContact::kPhoneWork, L::kWork},
                               {TavContact::kPhoneWorkFax, L::kPhoneWorkFax},
                               {TavContact::kPhonePager, L::kPhonePager}};
    return labels;
}

// E-mail addresses and postal addresses.
const Labels& homeAndWorkLabels() {
    static const Labels labels{{TavContact::kHome, platform::ContactLabel::kHome},
                               {TavContact::kWork, platform::ContactLabel::kWork}};
    return labels;
}

// A contact has a single url, so it is handled as a table with the one type 0 and takes the same
// merge and read path as phones and e-mails.
const Labels& urlLabels() {
    static const Labels labels{{0, platform::ContactLabel::kHomePage}};
    return labels;
}

// A value that holds another type, or nothing, gives a default T: a null text, an empty list, an
// invalid date. Callers can thus read a property the person lacks without a check of their own.
template <class T> T valueOr(const RecordValue& value) {
    const T* held = std::get_if<T>(&value);
    return held ? *held : T();
}

// The native list with the table written in: the last entry of each label takes the value of its
// type, or goes when the table has none; a type without such an entry is added at the end. Every
// other entry (other labels, earlier entries of a label) stays, so that nothing of the user's is lost.
template <class V>
QList<Labeled<V>> merged(QList<Labeled<V>> native, const QMap<int, V>& table, const Labels& labels) {
    // Worked example with the home and work labels: native [work A, home B, home C] and a table
    // with only home D. Home's last entry is C and becomes D; work is not in the table, so A is
    // removed. The result is [home B, home D].
    QList<Labeled<V>> added;
    for (const auto& [type, label] : labels) {
        // Searched afresh for each label, because removeAt below shifts the entries behind the
        // removed one and would make indexes found earlier wrong.
        qsizetype last = -1;
        for (qsizetype i = 0; i < native.size(); ++i) {
            if (native[i].label == label) {
                last = i;
            }
        }
        // The key decides, not the value: a type present with an empty text is still written, and
        // only a type absent from the table loses its entry.
        const auto found = table.constFind(type);
        if (found != table.constEnd()) {
            if (last >= 0) {
                native[last].value = *found;
            } else {
                added.append({label, *found});
            }
        } else if (last >= 0) {
            native.removeAt(last);
        }
    }
    // New entries are held back until here, so they follow the native ones in the order of the
    // labels table.
    return native + added;
}

// Each entry with a listed label, in native order, handed to `add` with its type; later ones win.
template <class V, class Add> void readEntries(const QList<Labeled<V>>& entries, const Labels& labels, Add add) {
    for (const Labeled<V>& entry : entries) {
        for (const auto& [type, label] : labels) {
            if (entry.label == label) {
                add(entry.value, type);
                break;
            }
        }
    }
}

// merged puts the result in place of the whole native address, so a part that is empty in the
// record does not keep its former native value.
PostalAddress postalOf(const TavAddress& a) {
    return {.street = a.street(), .city = a.city(), .state = a.state(), .zip = a.zip(), .country = a.country()};
}

std::shared_ptr<TavAddress> addressOf(const PostalAddress& p) {
    auto a = std::make_shared<TavAddress>();
    a->setStreet(p.street);
    a->setCity(p.city);
    a->setState(p.state);
    a->setZip(p.zip);
    a->setCountry(p.country);
    return a;
}

} // namespace

// Writes the contact into the session's person and returns that person, or null at the first
// property the book refuses. Nothing is saved here: the caller must save after success and must
// not after null, since earlier properties may already be changed in the session. Apart from the
// note, a field that is not given leaves the native property alone.
RecordRef NativeAddressBook::setNativeContact(Session& book, const RecordRef& person, const TavContact& contact) {
    const auto write = [&](RecordProperty property, const RecordValue& value) {
        QString error;
        if (book.setValue(person, property, value, &error)) {
            return true;
        }
        logError(kErrorAddingContact, error, kSetNativeContactFunction);
        return false;
    };
    // A missing or empty table means not given and changes nothing. Any other table is taken as
    // complete: with only a mobile number in it, the last native entry of each other listed phone
    // label is removed.
    const auto writeTexts = [&](RecordProperty property, const std::optional<TavContact::TextTable>& table,
                                const Labels& labels) {
        if (!table || table->isEmpty()) {
            return true;
        }
        return write(property, merged(valueOr<StringMultiValue>(book.copyValue(person, property)), *table, labels));
    };

    // Null and empty differ here: a null name is skipped, while an empty one is written over the
    // native name.
    const QString first = contact.firstname();
    const QString last = contact.lastname();
    // The note is written even when the contact has no notes, because the marker in front is how
    // getTavmeshContacts recognises the person.
    if ((!first.isNull() && !write(RecordProperty::FirstName, first)) ||
        (!last.isNull() && !write(RecordProperty::LastName, last)) ||
        !write(RecordProperty::Note, kNoteMarker + contact.notes())) {
        return nullptr;
    }
    if (const auto addresses = contact.addresses(); addresses && !addresses->isEmpty()) {
        QMap<int, PostalAddress> table;
        for (auto it = addresses->cbegin(); it != addresses->cend(); ++it) {
            // A null address stays out of the table, so merged treats its type as missing and
            // removes that type's last native entry.
            if (it.value()) {
                table.insert(it.key(), postalOf(*it.value()));
            }
        }
        const auto native = valueOr<AddressMultiValue>(book.copyValue(person, RecordProperty::Address));
        if (!write(RecordProperty::Address, merged(native, table, homeAndWorkLabels()))) {
            return nullptr;
        }
    }
    const QString url = contact.url();
    // Null has to be stopped here: once wrapped, the table is never empty, and writeTexts would
    // write the null text as the home page.
    if (!url.isNull() && !writeTexts(RecordProperty::Url, TavContact::TextTable{{0, url}}, urlLabels())) {
        return nullptr;
    }
    // An invalid birthday or a null photo counts as not given, so neither erases what the person
    // has.
    const QDateTime birthday = contact.birthday();
    const QByteArray photo = contact.photo();
    if ((birthday.isValid() && !write(RecordProperty::Birthday, birthday)) ||
        (!photo.isNull() && !write(RecordProperty::Image, photo)) ||
        !writeTexts(RecordProperty::Phone, contact.phoneNumbers(), phoneLabels()) ||
        !writeTexts(RecordProperty::Email, contact.emailIDs(), homeAndWorkLabels())) {
        return nullptr;
    }
    return person;
}

// Reads from the same labels tables that setNativeContact writes with, so both sides agree on the
// type of an entry. The decimal uid set here is what recordNumber later turns back into the
// record. Null when the person has no valid record number.
std::shared_ptr<TavContact> NativeAddressBook::createContactFromNativeContact(Session& book, const RecordRef& person) {
    const platform::RecordID id = book.recordID(person);
    if (id == platform::kInvalidRecordID) {
        return nullptr;
    }
    auto contact = std::make_shared<TavContact>(QString::number(id));
    const auto text = [&](RecordProperty property) { return valueOr<QString>(book.copyValue(person, property)); };
    const auto list = [&](RecordProperty property) {
        return valueOr<StringMultiValue>(book.copyValue(person, property));
    };
    contact->setFirstname(text(RecordProperty::FirstName));
    contact->setLastname(text(RecordProperty::LastName));
    const QString note = text(RecordProperty::Note);
    // Strips the marker that setNativeContact adds, so repeated reading and writing does not pile
    // up markers. A note without it is taken whole, and a missing note becomes an empty text
    // rather than a null one.
    contact->setNotes(note.startsWith(kNoteMarker) ? note.mid(kNoteMarker.size()) : (note.isNull() ? QStringLiteral("") : note));
    // With several home pages the last one remains, which is also the one merged rewrites, so
    // writing the contact back leaves the earlier ones alone.
    readEntries(list(RecordProperty::Url), urlLabels(), [&](const QString& url, int) { contact->setUrl(url); });
    contact->setBirthday(valueOr<QDateTime>(book.copyValue(person, RecordProperty::Birthday)));
    contact->setPhoto(valueOr<QByteArray>(book.copyValue(person, RecordProperty::Image)));
    readEntries(list(RecordProperty::Phone), phoneLabels(),
                [&](const QString& number, int type) { contact->addPhoneNumber(number, type); });
    readEntries(valueOr<AddressMultiValue>(book.copyValue(person, RecordProperty::Address)), homeAndWorkLabels(),
                [&](const PostalAddress& address, int type) { contact->addAddress(addressOf(address), type); });
    readEntries(list(RecordProperty::Email), homeAndWorkLabels(),
                [&](const QString& email, int type) { contact->addEmailID(email, type); });
    return contact;
}

// Sets the name and adds the members, in the session only; the caller saves. Members are added and
// never taken out here, so a person who is in the native group but not in the record stays in it.
RecordRef NativeAddressBook::setNativeGroup(Session& book, const RecordRef& group, const TavGroup& record) {
    const TavGroup::Members members = record.groupContacts();
    // The uid passes through recordNumber: "12abc" looks up record 12, and a text without leading
    // digits looks up record 0.
    const auto personOf = [&](const std::shared_ptr<TavContact>& member) {
        return member ? book.personWithRecordID(recordNumber(member->uid())) : nullptr;
    };
    // Checks each member before the first change, so a null member or an unknown person ends the
    // operation with the group still untouched.
    for (const auto& member : members) {
        if (!personOf(member)) {
            log()->errorMessage(kPersonDoesNotExist, kSetNativeGroupFunction);
            return nullptr;
        }
    }
    const QString name = record.groupName();
    QString error;
    if (!name.isNull() && !book.setValue(group, RecordProperty::GroupName, name, &error)) {
        logError(kErrorAddingContact, error, kSetNativeGroupFunction);
        return nullptr;
    }
    // Unlike the checks above, a refused member does not end the operation: it is logged when the
    // book gives an error, the others are still added, and the group is returned as a success.
    for (const auto& member : members) {
        QString refusal;
        if (!book.addMember(group, personOf(member), &refusal)) {
            logError(kErrorAddingPersonToGroup, refusal, kSetNativeGroupFunction);
        }
    }
    return group;
}

std::shared_ptr<TavGroup> NativeAddressBook::createGroupFromNativeGroup(Session& book, const RecordRef& group) {
    const platform::RecordID id = book.recordID(group);
    if (id == platform::kInvalidRecordID) {
        return nullptr;
    }
    auto result = std::make_shared<TavGroup>(QString::number(id));
    result->setGroupName(valueOr<QString>(book.copyValue(group, RecordProperty::GroupName)));
    // Each member is read as a full contact with its own uid, so a group read here can be handed
    // back to setNativeGroup, which finds its members by those uids.
    for (const RecordRef& person : book.members(group)) {
        result->addContact(createContactFromNativeContact(book, person));
    }
    return result;
}

} // namespace tavmesh
