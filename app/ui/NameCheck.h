#pragma once

#include <QString>

namespace sondrel {

// The names accepted for users and rooms: they become parts of member addresses and topic names.
class NameCheck {
public:
    static constexpr const char* kAccepted =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLKMNOPQRSTUVWXYZ0123456789-_";
    // Longer names would cut the room's title at both ends and widen the find list; the addresses,
    // logins and certificates made of a name take this many.
    static constexpr qsizetype kMaxLength = 64;

    NameCheck() = delete;

    // false for a null or empty text, a text longer than kMaxLength and any character outside the
    // accepted set.
    static bool checkSytax(const QString& text);
};

} // namespace sondrel
