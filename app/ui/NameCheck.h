#pragma once

#include <QString>

namespace sondrel {

// The names accepted for users and rooms: they become parts of member addresses and topic names.
class NameCheck {
public:
    static constexpr const char* kAccepted =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLKMNOPQRSTUVWXYZ0123456789-_";

    NameCheck() = delete;

    // false for a null or empty text and for any character outside the accepted set.
    static bool checkSytax(const QString& text);
};

} // namespace sondrel
