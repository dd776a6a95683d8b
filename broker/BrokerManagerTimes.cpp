// The file of last-pulled times: one "reg:<topic id>:<millisecond date>" line per topic.
#include "broker/BrokerManager.h"
#include "broker/BrokerUtils.h"
#include "core/FileManager.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

#include <algorithm>

namespace tavmesh {

namespace {

// An id with a separator could not be read back as the same line.
bool storableId(const QString& id) {
    return !id.contains(QLatin1Char(':')) && !id.contains(QLatin1Char('\n')) &&
           !id.contains(QLatin1Char('\r'));
}

} // namespace

BrokerManager::TimeMap BrokerManager::getTopicLastPulledTime() const {
    std::lock_guard lock(timesMutex_);
    return _topicLastPulledTime;
}

std::optional<qint64> BrokerManager::topicLastPulledTime(const QString& topicID) const {
    std::lock_guard lock(timesMutex_);
    const auto it = _topicLastPulledTime.constFind(topicID);
    return it == _topicLastPulledTime.constEnd() ? std::nullopt : std::optional<qint64>(it.value());
}

bool BrokerManager::isTopicRegistred(const TavTopic& topic) const {
    std::lock_guard lock(timesMutex_);
    return _topicLastPulledTime.contains(topic.registredID());
}

bool BrokerManager::advanceLocked(const QString& key, qint64 date) {
    if (terminated_) {
        return false;
    }
    const auto it = _topicLastPulledTime.constFind(key);
    if (it != _topicLastPulledTime.constEnd() && it.value() >= date) {
        return false;
    }
    _topicLastPulledTime.insert(key, date);
    ++timesVersion_;
    return true;
}

void BrokerManager::setTopicLastPulledTimeFor(const TavTopic& topic, std::optional<qint64> date) {
    const QString key = topic.registredID();
    if (!date || key.isEmpty()) {
        return;
    }
    std::lock_guard lock(timesMutex_);
    if (advanceLocked(key, *date)) {
        saveLocked();
    }
}

void BrokerManager::advanceTopicLastPulledTimeFor(const TavTopic& topic, std::optional<qint64> date) {
    const QString key = topic.registredID();
    if (!date || key.isEmpty()) {
        return;
    }
    std::lock_guard lock(timesMutex_);
    if (advanceLocked(key, *date) && !writeScheduled_) {
        scheduleWriteLocked();
    }
}

// A push's move is written with those that follow it within the interval: the first one after a
// quiet interval at once, the others at the end of the interval since the last write.
void BrokerManager::scheduleWriteLocked() {
    if (!writeTimer_) {
        writeTimer_ = platform::Timer::create(
            platform::Timer::kNever, true,
            [weak = weak_from_this()] {
                if (const auto manager = weak.lock()) {
                    manager->writeBehind();
                }
            },
            timesWriter().runLoop());
    }
    if (!writeTimer_) {
        // No thread left to write behind on: written now.
        saveLocked();
        return;
    }
    writeScheduled_ = true;
    writeTimer_->setFireDate(std::max(std::chrono::steady_clock::now(), lastWrite_ + kTimesWriteInterval));
}

void BrokerManager::writeBehind() {
    std::pair<QByteArray, quint64> text;
    {
        std::lock_guard lock(timesMutex_);
        writeScheduled_ = false;
        if (terminated_) {
            return;
        }
        lastWrite_ = std::chrono::steady_clock::now();
        text = timesTextLocked();
    }
    writeTimes(text.first, text.second);
}

void BrokerManager::removeTopicLastPulledTimeFor(const TavTopic& topic) {
    std::lock_guard lock(timesMutex_);
    if (terminated_) {
        return;
    }
    _topicLastPulledTime.remove(topic.registredID());
    saveLocked();
}

void BrokerManager::loadLatestTimes() {
    const auto files = FileManager::instance();
    if (!files) {
        return;
    }
    const QString path = latesTopicFilePath();
    std::lock_guard lock(timesMutex_);
    if (terminated_) {
        return;
    }
    if (!files->existsAppData(path)) {
        for (const QString& folder : {QString::fromLatin1(kTavmeshDir), QString::fromLatin1(kBrokerDir),
                                      userDir(), instanceBrokerDir()}) {
            if (!files->isDirectoryAppData(folder)) {
                files->createDirectoryAppData(folder);
            }
        }
        files->createFileAppData(path);
        return;
    }
    const QString text = QString::fromUtf8(files->readAppDataFromFile(path).value_or(QByteArray()));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QStringList pieces = line.split(QLatin1Char(':'));
        if (pieces.size() < 2) {
            continue;
        }
        if (pieces.at(0) == QLatin1String(kUnreg)) {
            _topicLastPulledTime.remove(pieces.at(1));
        } else if (pieces.size() == 3) {
            _topicLastPulledTime.insert(pieces.at(1), BrokerUtils::stringToDate(pieces.at(2)));
        }
    }
    saveLocked();
}

void BrokerManager::saveTopicsLastPulledTime() {
    std::lock_guard lock(timesMutex_);
    saveLocked();
}

void BrokerManager::saveLocked() {
    if (terminated_) {
        return;
    }
    ++timesVersion_;
    lastWrite_ = std::chrono::steady_clock::now();
    const auto text = timesTextLocked();
    writeTimes(text.first, text.second);
}

std::pair<QByteArray, quint64> BrokerManager::timesTextLocked() const {
    QByteArray bytes("");
    for (auto it = _topicLastPulledTime.constBegin(); it != _topicLastPulledTime.constEnd(); ++it) {
        if (storableId(it.key())) {
            bytes += (QLatin1String(kReg) + QLatin1Char(':') + it.key() + QLatin1Char(':') +
                      BrokerUtils::dateToString(it.value()) + QLatin1Char('\n'))
                         .toUtf8();
        }
    }
    return {bytes, timesVersion_};
}

// One whole-file write: a reader never meets a half-written or missing file. A writer behind that
// took its text before a later change was written leaves the file as it is.
void BrokerManager::writeTimes(const QByteArray& text, quint64 version) {
    const auto files = FileManager::instance();
    std::lock_guard lock(fileMutex_);
    if (!files || fileClosed_ || version <= writtenVersion_) {
        return;
    }
    files->writeAppData(text, latesTopicFilePath());
    writtenVersion_ = version;
}

platform::Thread& BrokerManager::timesWriter() {
    // Kept for the life of the process, shared by every manager.
    static platform::Thread* thread = [] {
        auto* made = new platform::Thread(QLatin1String(kTimesWriterName));
        made->start();
        return made;
    }();
    return *thread;
}

} // namespace tavmesh
