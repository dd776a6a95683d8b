#pragma once

#include <QString>
#include <QStringList>

namespace sondrel {

// The application's localized texts: Qt translations in the context "Localizable", looked up by
// key, and filled in with "%@" (the next argument) and "%n$@" (argument n, from 1). The arguments
// are inserted as they stand: they are never read as a format themselves.
class LocalizedText {
public:
    static constexpr const char* kContext = "Localizable";

    // The translation of the key (the key itself when there is none), filled with the arguments.
    static QString text(const char* key, const QStringList& arguments = {});
    // Fills the pattern: "%@" and "%n$@" as above, "%%" gives "%"; a placeholder without an
    // argument gives nothing, and any other "%" stays as it is.
    static QString format(const QString& pattern, const QStringList& arguments);
};

} // namespace sondrel
