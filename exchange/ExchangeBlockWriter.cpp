/*
 * Hands each received block to a short-lived detached thread and lets others wait for the result.
 * start() claims the busy flag and spawns the thread; write() stores the bytes, records the
 * outcome in the session and clears the flag. wait() and the next start() block on that same flag,
 * so blocks never overlap in the file.
 */
#include "exchange/ExchangeBlockWriter.h"

#include "core/FileManager.h"
#include "platform/runloop/RunLoop.h"

#include <pthread.h>
#include <thread>

namespace tavmesh {

namespace {

constexpr auto kThreadName = "ExchangeWriter";
constexpr auto kClassName = "ExchangeReceiver";
constexpr auto kWriteFunction = "-[ExchangeReceiver(private) saveBlockNumber:withDataAsString:toFile:]";

} // namespace

ExchangeBlockWriter::ExchangeBlockWriter(std::shared_ptr<ExchangeSessionMutable> session, QString path,
                                         std::shared_ptr<ExchangeReceiverListener> listener)
    : session_(std::move(session)), path_(std::move(path)), listener_(std::move(listener)) {}

void ExchangeBlockWriter::start(qint32 block, QByteArray bytes) {
    {
        std::unique_lock lock(mutex_);
        // Waiting and claiming busy_ happen under one lock, so two callers cannot both find the
        // writer idle.
        finished_.wait(lock, [this] { return !busy_; });
        busy_ = true;
    }
    // The thread keeps this object alive until its write has finished.
    std::thread([self = shared_from_this(), block, bytes = std::move(bytes)] {
        pthread_setname_np(pthread_self(), kThreadName);
        self->write(block, bytes);
    }).detach();
}

void ExchangeBlockWriter::wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return !busy_; });
}

void ExchangeBlockWriter::write(qint32 block, const QByteArray& bytes) {
    const auto files = FileManager::instance();
    // The file must already exist: if it has gone, the block counts as failed.
    const bool ok =
        files && files->existsUserContent(path_) &&
        files->writeUserContent(bytes, path_, ExchangeSession::offsetOfBlock(block), qint32(bytes.size()));
    if (ok) {
        // Moved only after the bytes are stored, so after a failure lastBlock still names the last
        // good block.
        session_->setLastBlock(block);
        session_->setPreviousBlockSuccess(true);
        if (listener_) {
            platform::performOnMainThread(
                [listener = listener_, session = session_] { listener->exchangeBlockReceived(session); });
        }
    } else {
        session_->setPreviousBlockSuccess(false);
        TavLogger::getLogFor(QLatin1String(kClassName))
            ->errorMessage(QStringLiteral("Error writing block %1 to file %2").arg(block).arg(path_),
                           kWriteFunction);
    }
    std::lock_guard lock(mutex_);
    busy_ = false;
    finished_.notify_all();
}

} // namespace tavmesh
