/*
 * Looks texts up through LocalizedText and keeps at most one QTranslator installed in the
 * application, remembered by a guarded pointer that installing and removing share.
 */
#include "app/ui/Localizable.h"

#include "app/model/LocalizedText.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace sondrel {

QString Localizable::text(const char* key) {
    return LocalizedText::text(key);
}

QString Localizable::format(const char* key, const QStringList& arguments) {
    return LocalizedText::text(key, arguments);
}

namespace {

// Main thread only, as the screens.
QPointer<QTranslator>& installedTranslator() {
    static QPointer<QTranslator> installed;
    return installed;
}

} // namespace

bool Localizable::installTranslations() {
    QPointer<QTranslator>& installed = installedTranslator();
    // The guarded pointer turns null when the translator dies with its parent, the application
    // object, so a later call loads a new one.
    if (installed) {
        return true;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString base = QLatin1String(kFileName);
    // The second load runs only when the first finds nothing for the system locale; it asks for
    // "Localizable_en" under the same prefix.
    if (!translator->load(QLocale(), base, QStringLiteral("_"), QLatin1String(kResourcePrefix)) &&
        !translator->load(base + QLatin1Char('_') + QLatin1String(kFallbackLanguage),
                          QLatin1String(kResourcePrefix))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

void Localizable::removeTranslations() {
    QPointer<QTranslator>& installed = installedTranslator();
    if (!installed) {
        return;
    }
    QCoreApplication::removeTranslator(installed);
    delete installed.data();
    installed = nullptr;
}

} // namespace sondrel
