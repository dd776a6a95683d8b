#pragma once

#include <QStringView>

namespace tavmesh {

// Numbers read from the start of a text, as stored versions and imported values are.
class TextNumber {
public:
    // The decimal integer after leading blanks, with an optional sign; 0 when the text does not begin
    // with one. Saturates at the 64-bit limits.
    static qint64 leadingInteger(QStringView text);
    // Saturates at the 32-bit limits.
    static qint32 saturated(qint64 value);
    // Yes when the text, after leading blanks, an optional sign and leading zeros, begins with "Y",
    // "y", "T", "t" or a digit 1 to 9.
    static bool yesNo(QStringView text);
};

} // namespace tavmesh
