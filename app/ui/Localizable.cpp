#include "app/ui/Localizable.h"

#include "app/model/LocalizedText.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

namespace sondrel {

QString Localizable::text(const char* key) {
    return LocalizedText::text(key);
}

QString Localizable::format(const char* key, const QStringList& arguments) {
    return LocalizedText::text(key, arguments);
}

bool Localizable::installTranslations() {
    static QTranslator* installed = nullptr;
    if (installed) {
        return true;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString base = QLatin1String(kFileName);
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

} // namespace sondrel
