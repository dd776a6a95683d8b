/*
 * Changes a group's member list inside the field's change callback, so reading and rewriting the
 * list are one step.
 */
#include "pim/TavGroup.h"

namespace tavmesh {

bool TavGroup::addContact(const std::shared_ptr<TavContact>& contact) {
    if (!contact) {
        return false;
    }
    groupContacts_.change([&](Members& members) { members.append(contact); });
    return true;
}

void TavGroup::removeContact(const std::shared_ptr<TavContact>& contact) {
    groupContacts_.change([&](Members& members) { members.removeAll(contact); });
}

} // namespace tavmesh
