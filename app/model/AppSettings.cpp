/*
 * Finds, checks and caches the program's settings file. load() keeps one result for the process
 * behind a mutex and hands out copies; on its first call it goes through loadFrom(), which refuses
 * a file that exposes its password, parses the property list and then checks the values one by
 * one. The first problem found ends the reading with a reason that names the key and the file, so
 * a caller gets either complete settings or none.
 */
#include "app/model/AppSettings.h"

#include "core/TAVURL.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"
#include "platform/Plist.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <mutex>

namespace sondrel {

namespace {

constexpr const char* kWhat = "The settings file";
constexpr const char* kSecret = "a password";

// Callers may pass no error text at all; the reason is then dropped.
void fail(QString* error, const QString& reason) {
    if (error) {
        *error = reason;
    }
}

// The text under the key; a null text when absent or not a string.
QString text(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QString::fromLatin1(key));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// The file beside the program wins. When neither place has one, the resources path is returned all
// the same and becomes the path that the "is missing" reason names.
QString settingsPath() {
    const QString name = QString::fromLatin1(AppSettings::kFileName);
    const QString beside = tavmesh::platform::Paths::programDir() + QLatin1Char('/') + name;
    if (QFileInfo(beside).isFile()) {
        return beside;
    }
    return tavmesh::platform::Paths::resourcesDir() + QLatin1Char('/') + name;
}

struct Loaded {
    std::mutex mutex;
    std::optional<AppSettings> settings;
};

// A local static is built on first use, and the language makes that safe between threads.
Loaded& loadedSettings() {
    static Loaded loaded;
    return loaded;
}

} // namespace

std::optional<AppSettings> AppSettings::load(QString* error) {
    Loaded& cache = loadedSettings();
    // Held while the file is read, so threads that ask at the same time wait for one reading
    // instead of each doing their own.
    std::lock_guard lock(cache.mutex);
    std::optional<AppSettings>& loaded = cache.settings;
    if (!loaded) {
        // A failure is not kept: the file may be mended while the program runs.
        loaded = loadFrom(settingsPath(), error);
    }
    return loaded;
}

void AppSettings::forgetLoaded() {
    Loaded& cache = loadedSettings();
    std::lock_guard lock(cache.mutex);
    // Settings handed out earlier are copies and stay as they were.
    cache.settings.reset();
}

std::optional<AppSettings> AppSettings::loadFrom(const QString& path, QString* error) {
    const QFileInfo info(path);
    if (!info.isFile()) {
        fail(error, QStringLiteral("The settings file %1 is missing").arg(path));
        return std::nullopt;
    }
    // Asked before the file is parsed, so the values of a file that others can read are never
    // taken up.
    if (const QString exposed = tavmesh::platform::OwnerOnlyFile::exposedSecret(path, QLatin1String(kWhat),
                                                                                QLatin1String(kSecret));
        !exposed.isEmpty()) {
        fail(error, exposed);
        return std::nullopt;
    }
    QString reason;
    const std::optional<QVariant> parsed = tavmesh::platform::Plist::readFile(path, &reason);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        // The file parsed but its top level is something else, such as an array, so the parser
        // left no reason of its own.
        if (parsed) {
            reason = QStringLiteral("it holds no dictionary");
        }
        fail(error, QStringLiteral("The settings file %1 is not a property list dictionary: %2").arg(path, reason));
        return std::nullopt;
    }
    const QVariantMap map = parsed->toMap();
    AppSettings settings;
    // An absent login stays null, and that null is what makes sharedLogin() false.
    settings.repositoryLogin = text(map, kRepositoryLoginKey);
    settings.repositoryPassword = text(map, kRepositoryPasswordKey);
    settings.mailDomain = text(map, kMailDomainKey);
    settings.probeURL = text(map, kProbeURLKey);
    // The values are named in the reasons, never shown.
    const bool hasLogin = map.contains(QLatin1String(kRepositoryLoginKey));
    const bool hasPassword = map.contains(QLatin1String(kRepositoryPasswordKey));
    if (hasLogin && !tavmesh::TAVURL::checkEmail(settings.repositoryLogin)) {
        fail(error, QStringLiteral("%1 in %2 must be an e-mail address").arg(QLatin1String(kRepositoryLoginKey), path));
        return std::nullopt;
    }
    // A half-written shared login must not turn into the other form.
    if (hasLogin && settings.repositoryPassword.isEmpty()) {
        fail(error, QStringLiteral("%1 in %2 is missing").arg(QLatin1String(kRepositoryPasswordKey), path));
        return std::nullopt;
    }
    if (!hasLogin && hasPassword) {
        fail(error, QStringLiteral("%1 in %2 is set without %3")
                        .arg(QLatin1String(kRepositoryPasswordKey), path, QLatin1String(kRepositoryLoginKey)));
        return std::nullopt;
    }
    // Needed in both forms of login; a missing domain arrives here as a null text.
    if (!tavmesh::TAVURL::checkValidDomainName(settings.mailDomain)) {
        fail(error, QStringLiteral("%1 in %2 must hold only letters, digits and \".\"")
                        .arg(QLatin1String(kMailDomainKey), path));
        return std::nullopt;
    }
    const QUrl probe(settings.probeURL, QUrl::StrictMode);
    if (!probe.isValid() || probe.host().isEmpty() ||
        (probe.scheme() != QLatin1String("http") && probe.scheme() != QLatin1String("https"))) {
        fail(error, QStringLiteral("%1 in %2 must be an http or https address").arg(QLatin1String(kProbeURLKey), path));
        return std::nullopt;
    }
    return settings;
}

} // namespace sondrel
