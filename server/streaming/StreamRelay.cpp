/*
 * Passes each frame an upload brings to the downloads attached at that stream's destination
 * addresses. Uploads and downloads meet in slots, one per address, so either side may come first
 * and a download can be replaced without touching the uploads. relay() copies the current
 * downloads under locks and writes after releasing them, while sweep() closes downloads due for
 * renewal and ends idle uploads. Where locks nest, mutex_ comes first, then an upload's mutex,
 * then a slot's. Replies and stream closings happen after those locks are released.
 */
#include "server/streaming/StreamRelay.h"

#include "core/NetworkMessageBin.h"

#include <QtEndian>

namespace tavmesh::server {

namespace {

constexpr const char* kRelayFunction = "-[StreamRelay relay]";
constexpr qsizetype kHeaderFieldsBeforeSender = 3; // id, type, operation
constexpr qsizetype kFieldLengthSize = 2;
constexpr qsizetype kMessageHeadSize = 4; // magic and length

// The sender id of a binary message, read without decoding the rest; false when the bytes do not
// start like one.
bool senderIdOf(const QByteArray& message, QByteArrayView* senderId) {
    if (message.size() < kMessageHeadSize || message[0] != NetworkMessageBin::kMagic0 ||
        message[1] != NetworkMessageBin::kMagic1) {
        return false;
    }
    // Each field is a two-byte big-endian length followed by its bytes. With id, type and
    // operation of 2, 1 and 1 bytes, they start at 4, 8 and 11, so the sender's length is at 14
    // and its text at 16.
    qsizetype at = kMessageHeadSize;
    for (qsizetype field = 0; field <= kHeaderFieldsBeforeSender; ++field) {
        if (message.size() - at < kFieldLengthSize) {
            return false;
        }
        const qsizetype length = qFromBigEndian<quint16>(message.constData() + at);
        at += kFieldLengthSize;
        if (message.size() - at < length) {
            return false;
        }
        if (field == kHeaderFieldsBeforeSender) {
            *senderId = QByteArrayView(message.constData() + at, length);
            return true;
        }
        at += length;
    }
    return false;
}

} // namespace

// Shared by the map and by the uploads that target its address. The mutex guards download and
// renewal; a null download means nobody is receiving there now.
struct StreamRelay::Slot {
    std::mutex mutex;
    std::shared_ptr<FrameStream> download;
    QByteArray renewal;
    // Set by the relay without the mutex, read by the sweep.
    std::atomic<Clock::rep> lastWrite{0};
};

StreamRelay::StreamRelay(Settings settings)
    : LoggableObject(QStringLiteral("StreamRelay")), settings_(settings) {}

StreamRelay::~StreamRelay() {
    closeAll();
}

// Requires mutex_ held. An address seen for the first time gets an empty slot, which lets an
// upload target a receiver that has not attached yet.
std::shared_ptr<StreamRelay::Slot> StreamRelay::slotForLocked(const QString& address) {
    std::shared_ptr<Slot>& slot = slots_[address];
    if (!slot) {
        slot = std::make_shared<Slot>();
    }
    return slot;
}

// Requires mutex_ too. An address listed twice gives the same slot twice, and each frame is then
// written to it twice.
std::vector<std::shared_ptr<StreamRelay::Slot>> StreamRelay::slotsForLocked(const QStringList& addresses) {
    std::vector<std::shared_ptr<Slot>> slots;
    slots.reserve(size_t(addresses.size()));
    for (const QString& address : addresses) {
        slots.push_back(slotForLocked(address));
    }
    return slots;
}

void StreamRelay::attachDownload(const QString& address, const std::shared_ptr<FrameStream>& stream,
                                 const QByteArray& renewalFrame) {
    std::shared_ptr<FrameStream> replaced;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        slot = slotForLocked(address);
        std::lock_guard slotLock(slot->mutex);
        replaced = std::exchange(slot->download, stream);
        slot->renewal = renewalFrame;
        slot->lastWrite.store(Clock::now().time_since_epoch().count());
    }
    stream->setMaxQueuedFrames(settings_.maxQueuedFrames);
    std::weak_ptr<Slot> weakSlot = slot;
    const FrameStream* attached = stream.get();
    // The callback holds the slot weakly, so slot and stream do not keep each other alive, and it
    // may run after the relay is gone. The raw pointer is only compared: a replaced stream that
    // closes late must not clear its successor.
    stream->setOnClosed([weakSlot, attached] {
        if (auto held = weakSlot.lock()) {
            std::lock_guard lock(held->mutex);
            if (held->download.get() == attached) {
                held->download.reset();
            }
        }
    });
    // Closed only after the locks are released, since closing may run the stream's callback, which
    // takes the slot's mutex. Attaching the same stream again leaves it open.
    if (replaced && replaced != stream) {
        replaced->close();
    }
}

std::shared_ptr<StreamRelay::Upload> StreamRelay::openUpload(qint32 streamId, const QString& user,
                                                             const QString& sourceId,
                                                             const QStringList& destinations,
                                                             std::shared_ptr<DeferredReply> reply,
                                                             std::shared_ptr<NetworkMessage> answer) {
    std::lock_guard lock(mutex_);
    // The count is checked before it is raised: with a limit of 2, the second upload makes it 2
    // and a third gets null. detachUpload() lowers it again.
    int& open = uploadsByUser_[user];
    if (open >= settings_.maxUploadsPerUser) {
        return nullptr;
    }
    ++open;
    auto upload = std::make_shared<Upload>(streamId, user, sourceId.toUtf8(), std::move(reply), std::move(answer));
    upload->lastFrame_.store(Clock::now().time_since_epoch().count());
    upload->targets_ = slotsForLocked(destinations);
    uploads_.push_back(upload);
    return upload;
}

void StreamRelay::setDestinations(qint32 streamId, const QStringList& destinations) {
    std::lock_guard lock(mutex_);
    for (const auto& upload : uploads_) {
        if (upload->streamId == streamId) {
            // Built before the upload's mutex is taken and swapped in under it, so a relay()
            // running meanwhile sees either the old list or the new.
            std::vector<std::shared_ptr<Slot>> targets = slotsForLocked(destinations);
            std::lock_guard uploadLock(upload->mutex_);
            upload->targets_.swap(targets);
        }
    }
}

// Calls for one upload must not overlap, because sending_ is still used after the upload's mutex
// is released.
void StreamRelay::relay(Upload& upload, const QByteArray& frame) {
    upload.framed_.store(true);
    QByteArrayView senderId;
    // A refused frame leaves lastFrame_ alone, so an upload that sends nothing else still runs
    // into the idle timeout.
    if (!senderIdOf(frame, &senderId) || senderId != QByteArrayView(upload.sourceId)) {
        if (!upload.refusedLogged_.exchange(true)) {
            log()->warnMessage(QStringLiteral("Stream %1 carries a frame that is not a message from its source: "
                                              "dropped, as are any more")
                                   .arg(upload.streamId),
                               kRelayFunction);
        }
        return;
    }
    const Clock::time_point now = Clock::now();
    upload.lastFrame_.store(now.time_since_epoch().count());
    relayedFrames_.fetch_add(1, std::memory_order_relaxed);
    int dropped = 0;
    // The downloads are taken under the locks and written after them: no lock is held while a
    // frame goes out, and no download waits for another's write.
    std::vector<Upload::Target>& sending = upload.sending_;
    {
        std::lock_guard lock(upload.mutex_);
        for (const auto& slot : upload.targets_) {
            std::lock_guard slotLock(slot->mutex);
            sending.push_back({slot, slot->download});
        }
    }
    const qsizetype targets = qsizetype(sending.size());
    for (const Upload::Target& target : sending) {
        // The copied pointer keeps the stream alive even if its slot is cleared meanwhile. No
        // download, or a refused write, counts as a drop for this destination.
        if (target.download && target.download->writeFrame(frame)) {
            target.slot->lastWrite.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        } else {
            ++dropped;
        }
    }
    // Lets go of slots and streams but keeps the vector's capacity for the next frame. References
    // left here would stop sweep() from erasing the slots.
    sending.clear();
    bool due = false;
    for (int i = 0; i < dropped; ++i) {
        // count() stands first so that it runs for every drop; the other way round, it would be
        // skipped once due is true.
        due = droppedFrames_.count() || due;
    }
    if (due) {
        log()->debugMessage(QStringLiteral("A frame of stream %1 reached no download at %2 of its %3 destinations "
                                           "(%4 dropped so far)")
                                .arg(upload.streamId)
                                .arg(dropped)
                                .arg(targets)
                                .arg(droppedFrames_.total()),
                            kRelayFunction);
    }
}

bool StreamRelay::detachUpload(const std::shared_ptr<Upload>& upload) {
    // The exchange lets one caller through, so of endUpload(), sweep() and closeAll() only the
    // first answers the reply.
    if (upload->ended_.exchange(true)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::erase(uploads_, upload);
    const auto open = uploadsByUser_.find(upload->user);
    if (open != uploadsByUser_.end() && --open.value() <= 0) {
        uploadsByUser_.erase(open);
    }
    return true;
}

void StreamRelay::endUpload(const std::shared_ptr<Upload>& upload) {
    if (detachUpload(upload)) {
        upload->reply->send(upload->answer);
    }
}

void StreamRelay::sweep(Clock::time_point now) {
    std::vector<std::pair<std::shared_ptr<FrameStream>, QByteArray>> renewals;
    std::vector<std::shared_ptr<Upload>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            // Declared outside the inner block so that the slot's mutex is unlocked before erasing
            // destroys it.
            bool unused = false;
            {
                const std::shared_ptr<Slot>& slot = it.value();
                std::lock_guard slotLock(slot->mutex);
                if (slot->download && !slot->download->isOpen()) {
                    slot->download.reset();
                } else if (slot->download && now - Clock::time_point(Clock::duration(slot->lastWrite.load())) >=
                                                     settings_.renewalInterval) {
                    // The slot is emptied here, but the stream is written and closed after the
                    // locks. Frames for this address count as dropped until a download attaches
                    // again.
                    renewals.emplace_back(std::move(slot->download), slot->renewal);
                    slot->download.reset();
                }
                // A slot nobody waits on and no upload targets goes.
                unused = !slot->download && slot.use_count() == 1;
            }
            it = unused ? slots_.erase(it) : std::next(it);
        }
        const Clock::rep limit = (now - settings_.uploadIdleTimeout).time_since_epoch().count();
        const Clock::rep headLimit = (now - settings_.headOnlyTimeout).time_since_epoch().count();
        for (const auto& upload : uploads_) {
            // An upload without a frame yet is held to headOnlyTimeout instead. If now is 100 s
            // and the timeout 30 s, the limit is 70 s: an upload last heard at 70 ends, one at 71
            // stays.
            if (upload->lastFrame_.load() <= (upload->framed_.load() ? limit : headLimit)) {
                idle.push_back(upload);
            }
        }
    }
    for (auto& [stream, renewal] : renewals) {
        stream->writeFrame(renewal);
        stream->close();
    }
    for (const auto& upload : idle) {
        if (detachUpload(upload)) {
            upload->reply->refuse(kIdleUploadStatus);
        }
    }
}

QList<qint32> StreamRelay::streamsInUse() const {
    std::lock_guard lock(mutex_);
    QList<qint32> ids;
    for (const auto& upload : uploads_) {
        // Several uploads may carry the same stream, whose id is listed once.
        if (!ids.contains(upload->streamId)) {
            ids.append(upload->streamId);
        }
    }
    return ids;
}

QStringList StreamRelay::receiversInUse() const {
    std::lock_guard lock(mutex_);
    QStringList addresses;
    for (auto it = slots_.cbegin(); it != slots_.cend(); ++it) {
        std::lock_guard slotLock(it.value()->mutex);
        if (it.value()->download) {
            addresses.append(it.key());
        }
    }
    return addresses;
}

int StreamRelay::openDownloads() const {
    return int(receiversInUse().size());
}

int StreamRelay::openUploads() const {
    std::lock_guard lock(mutex_);
    return int(uploads_.size());
}

void StreamRelay::closeAll() {
    std::vector<std::shared_ptr<FrameStream>> downloads;
    std::vector<std::shared_ptr<Upload>> uploads;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : std::as_const(slots_)) {
            std::lock_guard slotLock(slot->mutex);
            if (slot->download) {
                downloads.push_back(std::move(slot->download));
                slot->download.reset();
            }
        }
        // Copied rather than moved: detachUpload() removes each one from uploads_ and lowers its
        // user's count.
        uploads = uploads_;
    }
    for (const auto& download : downloads) {
        download->close();
    }
    for (const auto& upload : uploads) {
        if (detachUpload(upload)) {
            upload->reply->refuse(kClosingUploadStatus);
        }
    }
}

} // namespace tavmesh::server
