#pragma once

#include <QString>

namespace sondrel {

// Who may speak for whom in a room: the login the broker stamps on a member's events.
// Each person signs in with a login of their own, their member address's user field
// ("name@maildomain"); or every user shares one login, and then every member's login is that one.
// The form is told from this member alone: per person exactly when its own login is the user field
// of its own address.
class RoomAuthority {
public:
    RoomAuthority() = default;
    RoomAuthority(const QString& ownLogin, const QString& ownAddress);

    bool perPerson() const { return perPerson_; }
    // The login that publishes for the member; a null text when it has none (no address, no login).
    QString loginOf(const QString& memberAddress) const;
    // The publisher is the login of that member.
    bool speaksFor(const QString& publisher, const QString& memberAddress) const;

private:
    QString ownLogin_;
    bool perPerson_ = false;
};

} // namespace sondrel
