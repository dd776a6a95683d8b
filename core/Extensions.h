#pragma once

#include <QString>

namespace tavmesh {

// String operations shared by the XML writers, the broker's filters and the user interface.
struct Extensions {
    // XML escaping of text. quote -1 is for element text: only "&", "<", ">" and the carriage return change.
    // For an attribute value, pass the code of its delimiting quote (34 or 39): that quote, the tab and
    // the line feed are escaped as well. Text without any special character comes back unchanged.
    static QString writeEscapedWithQuote(const QString& text, int quote);
    // Puts a backslash before each of the characters [ \ ^ $ . | ? * + ( ) { }.
    static QString escapeRegExpChar(const QString& text);
    // 36 characters: upper-case hexadecimal digits grouped 8-4-4-4-12.
    static QString stringUUID();
    // "1.5 KB", "2.00 MB", "3.000 GB", "999 bytes" (decimal units, strict limits).
    static QString formatBytes(qint64 count);
    static bool isValidEmail(const QString& text);
    // Exactly one link, respectively one phone number, found in the whole text (see DataDetector).
    static bool isValidURL(const QString& text);
    static bool isValidPhone(const QString& text);
};

} // namespace tavmesh
