#pragma once

#include <QString>

namespace tavmesh {

// A small finder of links and phone numbers in free text, for the validity checks of Extensions.
//
// Links are whitespace-separated words (leading "(<\"'" and trailing ".,;:!?)>\"'" put aside) of one of
// these forms: a scheme and "://" followed by a host ("https://example.org/a?b"), "mailto:" followed by
// an e-mail address, "www." followed by a dotted host name ("www.example.org/path"), or an e-mail
// address ("a.b@example.org"). Bare host names without "www." are not links.
//
// Phone numbers are runs of digits, optionally led by "+", with single blanks, "-", ".", "/", "(" and
// ")" between them, holding 7 to 15 digits and not glued to a letter or digit on either side.
class DataDetector {
public:
    static int countLinks(const QString& text);
    static int countPhoneNumbers(const QString& text);
};

} // namespace tavmesh
