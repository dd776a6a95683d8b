/*
 * Works out which login stands for a member and compares an event's publisher with it.
 */
#include "app/model/RoomAuthority.h"

#include "app/model/MemberAddress.h"

namespace sondrel {

RoomAuthority::RoomAuthority(const QString& ownLogin, const QString& ownAddress)
    : ownLogin_(ownLogin), perPerson_(!ownLogin.isEmpty() && ownLogin == MemberAddress::userField(ownAddress)) {}

QString RoomAuthority::loginOf(const QString& memberAddress) const {
    const QString field = MemberAddress::userField(memberAddress);
    // An unreadable address gives no login, even when all users share one.
    if (ownLogin_.isEmpty() || field.isEmpty()) {
        return {};
    }
    return perPerson_ ? field : ownLogin_;
}

bool RoomAuthority::speaksFor(const QString& publisher, const QString& memberAddress) const {
    const QString login = loginOf(memberAddress);
    // Without the test for empty, an empty publisher would match a member that has no login.
    return !login.isEmpty() && publisher == login;
}

} // namespace sondrel
