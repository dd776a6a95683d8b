#pragma once

#include <QString>
#include <QStringList>

namespace sondrel {

// The application's localized texts: Qt translations in one context, looked up by key. A key
// without a translation gives the key itself.
class Localizable {
public:
    static constexpr const char* kContext = "Localizable";
    static constexpr const char* kResourcePrefix = ":/i18n/";
    static constexpr const char* kFileName = "Localizable";
    static constexpr const char* kFallbackLanguage = "en";

    Localizable() = delete;

    static QString text(const char* key);
    // The text of the key used as a format ("%@", "%1$@"), filled with the arguments; the
    // arguments are never read as formats.
    static QString format(const char* key, const QStringList& arguments);
    // Installs the translation of the system's language, else the fallback; once per process.
    static bool installTranslations();
    // Takes the installed translation away again: keys give themselves (tests).
    static void removeTranslations();
};

} // namespace sondrel
