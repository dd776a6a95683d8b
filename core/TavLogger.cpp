/*
 * Keeps one logger per name in a process-wide registry and decides which messages reach the
 * platform log. A new logger starts at the default level of that moment, unless log.properties in
 * the documents folder gives a level under its name; a later setDefaultLevel does not change it. A
 * message has to pass two tests in displayMessage: the logger's own level, and the on/off switch
 * of the class named in the function text.
 */
#include "core/TavLogger.h"

#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/log/LogSink.h"

#include <QFile>

namespace tavmesh {

namespace {

constexpr auto kPropertiesFileName = "log.properties";
constexpr qsizetype kMaxPropertiesBytes = 1024 * 1024;

// Guards the loggers map, the levels map and the default level.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

struct Registry {
    // Both maps are absent until needed. setDefaultLevel or initLevels may build the levels before
    // the first logger exists, which is why getLogFor tests them separately.
    std::optional<QHash<QString, std::shared_ptr<TavLogger>>> loggers;
    std::optional<QHash<QString, int>> levels;
    int defaultLevel = TavLogger::kLevelOff;
};

Registry& registry() {
    static Registry r;
    return r;
}

void buildLevels(Registry& r) {
    r.levels = QHash<QString, int>{
        {QStringLiteral("TRACE"), TavLogger::kLevelTrace}, {QStringLiteral("DEBUG"), TavLogger::kLevelDebug},
        {QStringLiteral("INFO"), TavLogger::kLevelInfo},   {QStringLiteral("WARN"), TavLogger::kLevelWarn},
        {QStringLiteral("ERROR"), TavLogger::kLevelError}, {QStringLiteral("FATAL"), TavLogger::kLevelFatal},
    };
}

const char* levelName(int level) {
    switch (level) {
    case TavLogger::kLevelTrace:
        return "TRACE";
    case TavLogger::kLevelDebug:
        return "DEBUG";
    case TavLogger::kLevelInfo:
        return "INFO";
    case TavLogger::kLevelWarn:
        return "WARN";
    case TavLogger::kLevelError:
        return "ERROR";
    case TavLogger::kLevelFatal:
        return "FATAL";
    default:
        return "";
    }
}

// Only a boolean, or one of the texts "YES", "NO", "true", "false", is a class switch; a level name
// under a class key sets that class's level and leaves its lines on.
std::optional<bool> switchValue(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("YES") || text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("NO") || text == QLatin1String("false")) {
            return false;
        }
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<TavLogger> TavLogger::getLogFor(const QString& name) {
    // Held while the logger is constructed and reads its file, so that two threads cannot make two
    // loggers for one name. The mutex is not recursive: nothing on that path may call getLogFor,
    // setDefaultLevel or initLevels.
    std::lock_guard lock(registryMutex());
    Registry& r = registry();
    if (!r.loggers) {
        r.loggers.emplace();
        if (!r.levels) {
            buildLevels(r);
        }
    }
    auto it = r.loggers->find(name);
    if (it != r.loggers->end()) {
        return it.value();
    }
    auto logger = std::make_shared<TavLogger>(name);
    logger->loadProperties();
    r.loggers->insert(name, logger);
    return logger;
}

void TavLogger::setDefaultLevel(const QString& levelName) {
    std::lock_guard lock(registryMutex());
    Registry& r = registry();
    if (levelName.isNull()) {
        r.defaultLevel = kLevelOff;
    } else {
        buildLevels(r);
        // The match is exact, so "info" or an unknown name gives kLevelOff.
        r.defaultLevel = r.levels->value(levelName, kLevelOff);
    }
    platform::LogSink::setConfiguredLevel(r.defaultLevel);
}

void TavLogger::initLevels() {
    std::lock_guard lock(registryMutex());
    buildLevels(registry());
}

// Runs under the registry mutex (from getLogFor).
TavLogger::TavLogger(const QString& name)
    : currentLogger_(name), currentLevel_(registry().defaultLevel),
      propertiesFileName_(QLatin1String(kPropertiesFileName)) {
    loadProperties();
    const auto props = properties();
    if (props) {
        const QVariant entry = props->value(name);
        const auto& levels = registry().levels;
        // "WARN" under this logger's name replaces the default level with kLevelWarn. "YES" or a
        // boolean is no level name and leaves the default in place.
        if (entry.typeId() == QMetaType::QString && levels && levels->contains(entry.toString())) {
            setCurrentLevel(levels->value(entry.toString()));
        }
    }
    platform::LogSink::write(QStringLiteral("Init log for %1 to level %2").arg(name).arg(currentLevel()));
}

std::optional<QByteArray> TavLogger::propertiesFromFile(const QString& fileName) const {
    QFile file(platform::Paths::documentsDir() + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // One byte over the limit is asked for, so that loadProperties can tell a file of exactly
    // 1048576 bytes, which it takes, from a longer one, which it refuses.
    QByteArray bytes = file.read(kMaxPropertiesBytes + 1);
    // An empty file is treated like an absent one, without a warning.
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    return bytes;
}

void TavLogger::loadProperties() {
    // Stays empty when the file is too large, does not parse or holds no dictionary at the top;
    // that state replaces any earlier settings and is logged. An absent file gives an empty map
    // instead.
    std::optional<QVariantMap> loaded;
    QString error;
    if (const auto bytes = propertiesFromFile(propertiesFileName_)) {
        if (bytes->size() > kMaxPropertiesBytes) {
            error = QStringLiteral("The file is too large.");
        } else if (auto value = platform::Plist::parse(*bytes, &error)) {
            if (value->typeId() == QMetaType::QVariantMap) {
                loaded = value->toMap();
            } else {
                error = QStringLiteral("The top level is not a dictionary.");
            }
        }
    } else {
        loaded = preLoadProperties();
    }
    {
        // Reading and parsing are done by now, so threads that are logging wait only for the
        // assignment.
        std::lock_guard lock(propertiesMutex_);
        properties_ = loaded;
    }
    if (!loaded) {
        platform::LogSink::write(platform::LogSink::kLevelWarn,
                                 QStringLiteral("Plist not returned, error: %1").arg(error));
    }
}

std::optional<QVariantMap> TavLogger::properties() const {
    std::lock_guard lock(propertiesMutex_);
    return properties_;
}

QString TavLogger::classKey(const QString& function) {
    // The "(" of a category is looked for first, since a cut at the space would keep "(private)"
    // in the key. "-[Tavmesh discoveryManager]" has none, is cut at the space and gives "Tavmesh".
    qsizetype end = function.indexOf(QLatin1Char('('));
    if (end < 0) {
        end = function.indexOf(QLatin1Char(' '));
    }
    QString key = end < 0 ? function : function.left(end);
    key.remove(QStringLiteral("-["));
    return key;
}

bool TavLogger::classSwitchedOff(const QString& function) const {
    std::lock_guard lock(propertiesMutex_);
    if (!properties_ || properties_->isEmpty()) {
        return false;
    }
    const auto it = properties_->constFind(classKey(function));
    if (it == properties_->constEnd()) {
        return false;
    }
    const auto on = switchValue(it.value());
    return on.has_value() && !*on;
}

void TavLogger::displayMessage(const QString& message, int level, const QString& function) {
    // logAt has made this test already; it is repeated for callers that come here directly.
    if (level < currentLevel()) {
        return;
    }
    if (classSwitchedOff(function)) {
        return;
    }
    platform::LogSink::write(level, createMessage(message, level, function));
}

QString TavLogger::createMessage(const QString& message, int level, const QString& function) const {
    // One arg call fills all three places at once, so a "%1" inside the message or the function
    // text is left as it is.
    return QStringLiteral("%1 %2 %3").arg(QLatin1String(levelName(level)), function, message);
}

} // namespace tavmesh
