#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <variant>

namespace tavmesh::platform {

// The device's address book: people and groups, each a record with a number that the book assigns
// when the record is first saved. Everything is done through a session (see AddressBookSession).

using RecordID = qint32;
// The number of a record that has never been saved.
inline constexpr RecordID kInvalidRecordID = -1;

// Labels of the entries of a labelled list.
namespace ContactLabel {
inline const QString kHome = QStringLiteral("home");
inline const QString kWork = QStringLiteral("work");
inline const QString kOther = QStringLiteral("other");
inline const QString kHomePage = QStringLiteral("homePage");
inline const QString kPhoneMain = QStringLiteral("main");
inline const QString kPhoneMobile = QStringLiteral("mobile");
inline const QString kPhoneWorkFax = QStringLiteral("workFax");
inline const QString kPhoneHomeFax = QStringLiteral("homeFax");
inline const QString kPhonePager = QStringLiteral("pager");
} // namespace ContactLabel

// A postal address; a null text is a key the address does not have.
struct PostalAddress {
    QString street;
    QString city;
    QString state;
    QString zip;
    QString country;
    bool operator==(const PostalAddress&) const = default;
};

template <class T> struct Labeled {
    QString label;
    T value;
    bool operator==(const Labeled&) const = default;
};
using StringMultiValue = QList<Labeled<QString>>;
using AddressMultiValue = QList<Labeled<PostalAddress>>;

enum class RecordKind { Person, Group };

// What a record holds. Person: the names, note, birthday, image and the labelled lists. Group: its name.
enum class RecordProperty { FirstName, LastName, Note, Birthday, Image, Url, Phone, Email, Address, GroupName };

// A property's value; monostate is "absent". Texts for the names, note and group name; a date for the
// birthday; bytes for the image; labelled strings for urls, phones and e-mails; labelled addresses.
using RecordValue = std::variant<std::monostate, QString, QDateTime, QByteArray, StringMultiValue, AddressMultiValue>;

// A person or a group as one session holds it. Its fields belong to the session: read and change
// them only through the session's operations.
struct AddressBookRecord {
    explicit AddressBookRecord(RecordKind k) : kind(k) {}

    const RecordKind kind;
    RecordID id = kInvalidRecordID;
    QString firstName;
    QString lastName;
    QString note;
    QDateTime birthday;
    QByteArray image;
    StringMultiValue urls;
    StringMultiValue phones;
    StringMultiValue emails;
    AddressMultiValue addresses;
    QString groupName;
    QList<RecordID> members; // of a group, in the order they were added

    // The session's bookkeeping.
    bool inBook = false;  // loaded from the book, or added to the session
    bool changed = false; // to be written by the next save
};
using RecordRef = std::shared_ptr<AddressBookRecord>;

// A private working copy of the book, for one thread. Changes reach the book only by `save`; those
// not saved when the session goes are dropped. A failed operation answers false and, where the book
// can say why, sets *error to a description (it leaves it alone otherwise); `error` may be null.
class AddressBookSession {
public:
    virtual ~AddressBookSession() = default;

    // The record with that number, or null (none, or another kind).
    virtual RecordRef personWithRecordID(RecordID id) = 0;
    virtual RecordRef groupWithRecordID(RecordID id) = 0;
    // In the order of their numbers, new ones last; nothing when the book cannot be read.
    virtual std::optional<QList<RecordRef>> allPeople() = 0;
    virtual std::optional<QList<RecordRef>> allGroups() = 0;
    // The people whose display name (first name, a blank, last name; or the one of them present)
    // equals `name`, letter case aside. None for an empty name.
    virtual QList<RecordRef> peopleWithName(const QString& name) = 0;
    virtual QList<RecordRef> members(const RecordRef& group) = 0;

    // A new record, not in the book, without a number.
    virtual RecordRef createPerson() = 0;
    virtual RecordRef createGroup() = 0;

    // A value of another type than the property's, or a property of the other kind, is refused.
    virtual bool setValue(const RecordRef& record, RecordProperty property, const RecordValue& value,
                          QString* error) = 0;
    virtual RecordValue copyValue(const RecordRef& record, RecordProperty property) = 0;

    // The person must have been saved. Adding a member twice, or removing one that is not there,
    // changes nothing and succeeds.
    virtual bool addMember(const RecordRef& group, const RecordRef& person, QString* error) = 0;
    virtual bool removeMember(const RecordRef& group, const RecordRef& person, QString* error) = 0;

    virtual bool addRecord(const RecordRef& record, QString* error) = 0;
    // A removed person leaves every group.
    virtual bool removeRecord(const RecordRef& record, QString* error) = 0;
    virtual bool hasUnsavedChanges() = 0;
    // All changes in one step: all are written, or none. New records get their numbers here.
    virtual bool save(QString* error) = 0;

    virtual RecordID recordID(const RecordRef& record) = 0;
};

class AddressBook {
public:
    virtual ~AddressBook() = default;
    // A new session; null when the book cannot be opened.
    virtual std::unique_ptr<AddressBookSession> open() = 0;
};

} // namespace tavmesh::platform
