#pragma once

#include "platform/log/LogSink.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

// One named logger per class name, each with its own level, writing one line per message to the
// platform log. Any thread may log; loggers are made from many threads and never removed.
class TavLogger {
public:
    // The platform log's levels, so that a line keeps its level on its way there.
    static constexpr int kLevelTrace = platform::LogSink::kLevelTrace;
    static constexpr int kLevelDebug = platform::LogSink::kLevelDebug;
    static constexpr int kLevelInfo = platform::LogSink::kLevelInfo;
    static constexpr int kLevelWarn = platform::LogSink::kLevelWarn;
    static constexpr int kLevelError = platform::LogSink::kLevelError;
    static constexpr int kLevelFatal = platform::LogSink::kLevelFatal;
    // A logger at this level writes nothing.
    static constexpr int kLevelOff = platform::LogSink::kLevelOff;

    static std::shared_ptr<TavLogger> getLogFor(const QString& name);
    // A null text means absent: the default level becomes 6.
    static void setDefaultLevel(const QString& levelName);
    static void initLevels();

    // Made only by getLogFor.
    explicit TavLogger(const QString& name);

    void loadProperties();
    QVariantMap preLoadProperties() const { return {}; }
    std::optional<QByteArray> propertiesFromFile(const QString& fileName) const;

    void displayMessage(const QString& message, int level, const QString& function);
    QString createMessage(const QString& message, int level, const QString& function) const;

    void traceMessage(const QString& message, const char* function) { logAt(kLevelTrace, message, function); }
    void debugMessage(const QString& message, const char* function) { logAt(kLevelDebug, message, function); }
    void infoMessage(const QString& message, const char* function) { logAt(kLevelInfo, message, function); }
    void warnMessage(const QString& message, const char* function) { logAt(kLevelWarn, message, function); }
    void errorMessage(const QString& message, const char* function) { logAt(kLevelError, message, function); }
    void fatalMessage(const QString& message, const char* function) { logAt(kLevelFatal, message, function); }

    int currentLevel() const { return currentLevel_.load(std::memory_order_relaxed); }
    void setCurrentLevel(int level) { currentLevel_.store(level, std::memory_order_relaxed); }
    // Lets a caller skip building a costly message that would be dropped.
    bool isEnabled(int level) const { return level >= currentLevel(); }

    const QString& currentLogger() const { return currentLogger_; }
    // The settings read from "log.properties": empty when the file is absent, nothing when it did not parse.
    std::optional<QVariantMap> properties() const;

    // The class key of a function text: "-[DiscoveryManager(private) createUid]" gives "DiscoveryManager".
    static QString classKey(const QString& function);

private:
    void logAt(int level, const QString& message, const char* function) {
        if (level < currentLevel()) {
            return;
        }
        displayMessage(message, level, QString::fromUtf8(function));
    }
    bool classSwitchedOff(const QString& function) const;

    const QString currentLogger_;
    std::atomic<int> currentLevel_;
    mutable std::mutex propertiesMutex_;
    std::optional<QVariantMap> properties_;
    const QString propertiesFileName_;
};

} // namespace tavmesh
