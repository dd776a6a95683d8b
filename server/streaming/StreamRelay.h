#pragma once

#include "core/LoggableObject.h"
#include "server/DropCounter.h"
#include "server/http/ServletContext.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tavmesh::server {

// The live part of the streaming proxy: the downloads held open for receiver addresses and the
// uploads being read, and the relay of every frame of an upload to the current download of each of
// its stream's destinations, as it arrives. Nothing is kept for a receiver without a download.
//
// Threads: every operation may be called from any pool thread; the sweep from the service's sweeper.
// Locks, in order: the relay's mutex (uploads and the receivers' slots), an upload's target mutex,
// a slot's mutex; all are held for a few instructions, never while a frame is written or a stream
// or reply is ended (those post to their connection or write to it, and take locks of their own).
class StreamRelay : public LoggableObject {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // An idle download is ended with its renewal frame after this long without a frame.
        std::chrono::milliseconds renewalInterval{25000};
        // An upload is answered, which ends it, after this long without a frame.
        std::chrono::milliseconds uploadIdleTimeout{600000};
        // The same for an upload that has sent nothing but its head: a client sends its first
        // frame right behind it.
        std::chrono::milliseconds headOnlyTimeout{15000};
        // Uploads one user may hold open at once.
        int maxUploadsPerUser = 1000;
        // Frames a download keeps for a client that does not keep up, the newest.
        int maxQueuedFrames = 100;
    };

    class Upload;

    explicit StreamRelay(Settings settings);
    ~StreamRelay() override;

    // The address's current download becomes this stream; the one it replaces ends plainly. The
    // renewal frame is the last the stream gets when it has been idle for the renewal interval.
    void attachDownload(const QString& address, const std::shared_ptr<FrameStream>& stream,
                        const QByteArray& renewalFrame);
    // An upload of the user's stream begins; its frames go to the destinations' downloads. The
    // reply is sent with the answer when the upload ends. Null when the user holds as many uploads
    // as it may.
    std::shared_ptr<Upload> openUpload(qint32 streamId, const QString& user, const QString& sourceId,
                                       const QStringList& destinations, std::shared_ptr<DeferredReply> reply,
                                       std::shared_ptr<NetworkMessage> answer);
    // The stream's destinations changed: its open uploads relay to the new list from now on.
    void setDestinations(qint32 streamId, const QStringList& destinations);
    // One frame of the upload: a binary message whose sender id is the stream's source. Others are
    // dropped.
    void relay(Upload& upload, const QByteArray& frame);
    // HTTP statuses of the uploads the relay ends itself: the client's upload sees at once that it
    // has ended (an answer that is not an error would only be noticed at its next write).
    static constexpr int kIdleUploadStatus = 408;
    static constexpr int kClosingUploadStatus = 503;

    // The upload's body ended: it is answered, once.
    void endUpload(const std::shared_ptr<Upload>& upload);

    // Renews the downloads and ends the uploads that have been idle too long.
    void sweep(Clock::time_point now);
    // Streams with an open upload, receivers with an open download.
    QList<qint32> streamsInUse() const;
    QStringList receiversInUse() const;
    int openDownloads() const;
    int openUploads() const;
    // Frames taken from uploads and handed to downloads so far.
    qint64 relayedFrames() const { return relayedFrames_.load(); }
    // Copies of frames that reached no download: its receiver had none open, or it was closed.
    qint64 droppedFrames() const { return droppedFrames_.total(); }
    // Ends every download and answers every upload.
    void closeAll();

private:
    struct Slot;
    // Takes the upload out; false when it had ended already.
    bool detachUpload(const std::shared_ptr<Upload>& upload);
    std::shared_ptr<Slot> slotForLocked(const QString& address);
    std::vector<std::shared_ptr<Slot>> slotsForLocked(const QStringList& addresses);

    const Settings settings_;
    mutable std::mutex mutex_;
    QHash<QString, std::shared_ptr<Slot>> slots_;
    std::vector<std::shared_ptr<Upload>> uploads_;
    QHash<QString, int> uploadsByUser_;
    std::atomic<qint64> relayedFrames_{0};
    DropCounter droppedFrames_;
};

class StreamRelay::Upload {
public:
    Upload(qint32 streamId, QString user, QByteArray sourceId, std::shared_ptr<DeferredReply> reply,
           std::shared_ptr<NetworkMessage> answer)
        : streamId(streamId), user(std::move(user)), sourceId(std::move(sourceId)), reply(std::move(reply)),
          answer(std::move(answer)) {}

    const qint32 streamId;
    const QString user;
    // UTF-8, as the frames carry it.
    const QByteArray sourceId;
    const std::shared_ptr<DeferredReply> reply;
    const std::shared_ptr<NetworkMessage> answer;

private:
    friend class StreamRelay;
    struct Target {
        std::shared_ptr<Slot> slot;
        std::shared_ptr<FrameStream> download;
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> targets_;
    // The downloads one frame is being written to; only the relay of this upload's frames, which
    // come one at a time from its connection, uses it (kept for its capacity).
    std::vector<Target> sending_;
    std::atomic<Clock::rep> lastFrame_{0};
    std::atomic<bool> framed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> refusedLogged_{false};
};

} // namespace tavmesh::server
