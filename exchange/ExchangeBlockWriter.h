#pragma once

#include "exchange/ExchangeReceiverListener.h"
#include "exchange/ExchangeSession.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavmesh {

// Writes the blocks of one received transfer into its local file, each on a detached thread of its
// own ("ExchangeWriter"), one at a time. A write takes only this object's lock (a leaf) and waits for
// nothing: it updates the session (`lastBlock`, `previousBlockSuccess`) and posts
// `exchangeBlockReceived` to the main thread before it counts as finished, so whoever waited for it
// sees what it left.
class ExchangeBlockWriter : public std::enable_shared_from_this<ExchangeBlockWriter> {
public:
    // `path`: the local file, relative to the user-content root.
    ExchangeBlockWriter(std::shared_ptr<ExchangeSessionMutable> session, QString path,
                        std::shared_ptr<ExchangeReceiverListener> listener);

    // Starts writing the block at its offset; waits first for a write still running.
    void start(qint32 block, QByteArray bytes);
    // Returns once no write is running.
    void wait();

private:
    void write(qint32 block, const QByteArray& bytes);

    const std::shared_ptr<ExchangeSessionMutable> session_;
    const QString path_;
    const std::shared_ptr<ExchangeReceiverListener> listener_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool busy_ = false;
};

} // namespace tavmesh
