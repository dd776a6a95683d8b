#pragma once

#include "core/NetworkMessageXml.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tavmesh::test {

// A poll of the proxy read as it arrives: one POST on a thread of its own, whose reply body is cut
// into length-prefixed frames as its pieces come in.
class PollReader {
public:
    PollReader(const QString& url, const QByteArray& body);
    ~PollReader();
    PollReader(const PollReader&) = delete;
    PollReader& operator=(const PollReader&) = delete;

    // Waits until `count` whole frames have come or the reply has ended; answers whether they came.
    bool waitForFrames(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Waits for the end of the reply (or of the connection).
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Drops the connection, as a client that goes away.
    void abort();

    QList<std::shared_ptr<NetworkMessageXml>> messages() const;
    // The bytes after the last whole frame.
    QByteArray rest() const;
    int pieceCount() const;
    bool ended() const;

private:
    static size_t collect(char* data, size_t size, size_t count, void* self);
    static int progress(void* self, long long, long long, long long, long long);
    void run(const QString& url, const QByteArray& body);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray buffer_;
    QList<QByteArray> frames_;
    int pieces_ = 0;
    bool ended_ = false;
    std::atomic<bool> aborted_{false};
    std::thread thread_;
};

} // namespace tavmesh::test
