/*
 * Builds a contact's display name, orders contacts by it, and edits the phone, e-mail and address
 * tables by type through two helpers that work under the field's lock.
 */
#include "pim/TavContact.h"

namespace tavmesh {

namespace {

// Creating the table and inserting happen under one hold of the lock, so a table made by another
// thread in between is not overwritten.
template <class Table, class Value>
void put(RecordField<std::optional<Table>>& field, int type, const Value& value) {
    field.change([&](std::optional<Table>& table) {
        if (!table) {
            table.emplace();
        }
        table->insert(type, value);
    });
}

// Taking out the last entry leaves an empty table, not an absent one.
template <class Table> void take(RecordField<std::optional<Table>>& field, int type) {
    field.change([&](std::optional<Table>& table) {
        if (table) {
            table->remove(type);
        }
    });
}

} // namespace

QString TavContact::name() const {
    const QString first = firstname();
    const QString last = lastname();
    // With both names empty this returns the first name, so the result is null only if that one is
    // null.
    if (last.isEmpty()) {
        return first;
    }
    if (first.isEmpty()) {
        return last;
    }
    return first + QLatin1Char(' ') + last;
}

bool TavContact::addPhoneNumber(const QString& number, int type) {
    if (number.isEmpty()) {
        return false;
    }
    put(phoneNumbers_, type, number);
    return true;
}

bool TavContact::addEmailID(const QString& email, int type) {
    if (email.isEmpty()) {
        return false;
    }
    put(emailIDs_, type, email);
    return true;
}

bool TavContact::addAddress(const std::shared_ptr<TavAddress>& address, int type) {
    if (!address) {
        return false;
    }
    put(addresses_, type, address);
    return true;
}

void TavContact::removePhoneNumber(const QString&, int type) {
    take(phoneNumbers_, type);
}

void TavContact::removeEmailID(const QString&, int type) {
    take(emailIDs_, type);
}

void TavContact::removeAddress(const std::shared_ptr<TavAddress>&, int type) {
    take(addresses_, type);
}

int TavContact::compare(const TavContact& other) const {
    const QString mine = name();
    if (mine.isNull()) {
        return 0;
    }
    const int order = mine.compare(other.name(), Qt::CaseSensitive);
    // QString::compare promises only a sign, so its value is reduced to -1, 0 or 1.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace tavmesh
