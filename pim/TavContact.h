#pragma once

#include "pim/RecordField.h"
#include "pim/TavAddress.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

// A contact of the native address book. A null text, an invalid date and null bytes are fields the
// contact does not have; a table is absent until its first entry is added. Accessors are atomic; a
// contact that is being changed must not be used by another thread meanwhile.
class TavContact {
public:
    // Phone types.
    static constexpr int kPhoneMain = 0;
    static constexpr int kPhoneMobile = 1;
    static constexpr int kPhoneWork = 2;
    static constexpr int kPhoneWorkFax = 3;
    static constexpr int kPhonePager = 4;
    // E-mail and postal address types.
    static constexpr int kHome = 0;
    static constexpr int kWork = 1;

    using TextTable = QMap<int, QString>;
    using AddressTable = QMap<int, std::shared_ptr<TavAddress>>;

    TavContact() = default;
    // initWithUid:
    explicit TavContact(const QString& uid) : uid_(uid) {}

    // The decimal record number of the native person; null until the contact is stored.
    QString uid() const { return uid_.get(); }
    void setUid(const QString& uid) { uid_.set(uid); }
    QString firstname() const { return firstname_.get(); }
    void setFirstname(const QString& firstname) { firstname_.set(firstname); }
    QString lastname() const { return lastname_.get(); }
    void setLastname(const QString& lastname) { lastname_.set(lastname); }
    // Without the note marker.
    QString notes() const { return notes_.get(); }
    void setNotes(const QString& notes) { notes_.set(notes); }
    QString url() const { return url_.get(); }
    void setUrl(const QString& url) { url_.set(url); }
    QDateTime birthday() const { return birthday_.get(); }
    void setBirthday(const QDateTime& birthday) { birthday_.set(birthday); }
    QByteArray photo() const { return photo_.get(); }
    void setPhoto(const QByteArray& photo) { photo_.set(photo); }
    std::optional<TextTable> phoneNumbers() const { return phoneNumbers_.get(); }
    void setPhoneNumbers(const std::optional<TextTable>& table) { phoneNumbers_.set(table); }
    std::optional<TextTable> emailIDs() const { return emailIDs_.get(); }
    void setEmailIDs(const std::optional<TextTable>& table) { emailIDs_.set(table); }
    std::optional<AddressTable> addresses() const { return addresses_.get(); }
    void setAddresses(const std::optional<AddressTable>& table) { addresses_.set(table); }

    // The first name alone when there is no last name, the last name alone when there is no first
    // name, else both with one blank between.
    QString name() const;

    // A null or empty text is refused (false, nothing changes); an entry of the same type is replaced.
    bool addPhoneNumber(const QString& number, int type);
    bool addEmailID(const QString& email, int type);
    // A null address is refused; an empty one is taken.
    bool addAddress(const std::shared_ptr<TavAddress>& address, int type);
    // The entry of that type goes; the value is not looked at.
    void removePhoneNumber(const QString& number, int type);
    void removeEmailID(const QString& email, int type);
    void removeAddress(const std::shared_ptr<TavAddress>& address, int type);

    // Orders by name, letter case counting: -1, 0 or 1. A contact without a name is the same as any.
    int compare(const TavContact& other) const;

private:
    RecordField<QString> uid_;
    RecordField<QString> firstname_;
    RecordField<QString> lastname_;
    RecordField<QString> notes_;
    RecordField<QString> url_;
    RecordField<QDateTime> birthday_;
    RecordField<QByteArray> photo_;
    RecordField<std::optional<TextTable>> phoneNumbers_;
    RecordField<std::optional<TextTable>> emailIDs_;
    RecordField<std::optional<AddressTable>> addresses_;
};

} // namespace tavmesh
