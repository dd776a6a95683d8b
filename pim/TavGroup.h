#pragma once

#include "pim/RecordField.h"
#include "pim/TavContact.h"

#include <QList>
#include <QString>
#include <memory>

namespace tavmesh {

// A group of the native address book with its members, which are shared contacts; the same contact
// may stand in the list more than once. Accessors are atomic.
class TavGroup {
public:
    using Members = QList<std::shared_ptr<TavContact>>;

    TavGroup() = default;
    // initWithID:
    explicit TavGroup(const QString& uid) : uid_(uid) {}

    QString groupName() const { return groupName_.get(); }
    void setGroupName(const QString& name) { groupName_.set(name); }
    Members groupContacts() const { return groupContacts_.get(); }
    void setGroupContacts(const Members& members) { groupContacts_.set(members); }
    // The decimal record number of the native group; null until stored.
    QString uid() const { return uid_.get(); }
    void setUid(const QString& uid) { uid_.set(uid); }

    // Appends a contact (null is refused).
    bool addContact(const std::shared_ptr<TavContact>& contact);
    // Removes every occurrence of that very contact object.
    void removeContact(const std::shared_ptr<TavContact>& contact);

private:
    RecordField<QString> groupName_;
    RecordField<Members> groupContacts_;
    RecordField<QString> uid_;
};

} // namespace tavmesh
