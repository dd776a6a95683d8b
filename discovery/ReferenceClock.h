#pragma once

#include <QString>

namespace tavmesh {

// Times counted from the platform's reference date, 1 January 2001 00:00:00 UTC.
class ReferenceClock {
public:
    ReferenceClock() = delete;

    // The seconds since the reference date written "%f" (the integer seconds, a point and six
    // digits). Each text made in this process is at least one microsecond above the one before,
    // so that two made in the same microsecond do not clash.
    static QString uniqueSecondsText();
};

} // namespace tavmesh
