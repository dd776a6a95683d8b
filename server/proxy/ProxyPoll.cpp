/*
 * Writes messages as length-prefixed frames onto one held stream and ends that stream once. A plan
 * without split offsets or pause lets frames go straight to the stream; otherwise they are cut
 * into pieces and handed to the scheduler at times that never run backwards. One mutex covers the
 * finished flag and the next write time, so frames from different threads are not mixed. The
 * leading bytes come first only if start() is called before the first write.
 */
#include "server/proxy/ProxyPoll.h"

#include "core/NetworkMessageXml.h"
#include "server/http/BodyFrameReader.h"
#include "server/http/ServletContext.h"

#include <QtEndian>
#include <algorithm>

namespace tavmesh::server {

ProxyPoll::ProxyPoll(std::shared_ptr<FrameStream> stream, QString requestId, PollPlan plan,
                     std::shared_ptr<DeadlineScheduler> scheduler)
    : stream_(std::move(stream)), requestId_(std::move(requestId)), plan_(std::move(plan)),
      scheduler_(scheduler) {}

QByteArray ProxyPoll::exceptionMessage(const QString& requestId, const QString& reason, int code) {
    NetworkMessageXml message(requestId, QString::fromLatin1(kOperation), QString::fromLatin1(kMsgTypeException),
                              QStringLiteral(""), QStringLiteral(""));
    message.addPayload(reason);
    message.addPayload(QString::number(code));
    return message.encode();
}

void ProxyPoll::refuse(FrameStream& stream, const QString& requestId, const QString& reason, int code) {
    stream.writeFrame(exceptionMessage(requestId, reason, code));
    stream.close();
}

bool ProxyPoll::start() {
    std::lock_guard lock(mutex_);
    // No leading bytes counts as success, without touching the stream.
    return plan_.leadingBytes.isEmpty() || stream_->writeBytes(plan_.leadingBytes);
}

bool ProxyPoll::write(const QByteArray& frame) {
    std::lock_guard lock(mutex_);
    if (finished_ || !takesMessages()) {
        return false;
    }
    if (!paced()) {
        return stream_->writeFrame(frame);
    }
    return writePacedLocked(BodyFrameReader::frame(frame));
}

qsizetype ProxyPoll::writeAll(const QList<QByteArray>& frames) {
    std::lock_guard lock(mutex_);
    if (finished_ || !takesMessages()) {
        return 0;
    }
    if (!paced()) {
        return stream_->writeFrames(frames);
    }
    qsizetype taken = 0;
    while (taken < frames.size() && writePacedLocked(BodyFrameReader::frame(frames.at(taken)))) {
        ++taken;
    }
    return taken;
}

qsizetype ProxyPoll::writeFramed(const QByteArray& frames, qsizetype count) {
    std::lock_guard lock(mutex_);
    if (finished_ || !takesMessages() || count <= 0) {
        return 0;
    }
    if (!paced()) {
        // Unpaced, the buffer is taken whole or not at all, so the count is never partial.
        return stream_->writeBytes(frames) ? count : 0;
    }
    qsizetype taken = 0;
    for (qsizetype at = 0; taken < count && at + BodyFrameReader::kLengthSize <= frames.size(); ++taken) {
        // The step includes the prefix itself: a length of 5 gives 9 bytes with the 4-byte prefix,
        // and the next frame starts at 9.
        const qsizetype framed =
            BodyFrameReader::kLengthSize + qFromBigEndian<quint32>(frames.constData() + at);
        if (!writePacedLocked(frames.mid(at, framed))) {
            break;
        }
        at += framed;
    }
    return taken;
}

bool ProxyPoll::writePacedLocked(const QByteArray& framed) {
    auto scheduler = scheduler_.lock();
    if (!scheduler || !stream_->isOpen()) {
        return false;
    }
    // Offsets outside the frame's inside are dropped: for 10 bytes, offsets 4, 2, 4 and 50 become
    // cuts 2, 4 and 10, hence pieces of 2, 2 and 6 bytes.
    QList<qsizetype> cuts;
    for (const qsizetype offset : plan_.splitOffsets) {
        if (offset > 0 && offset < framed.size()) {
            cuts.append(offset);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.append(framed.size());
    qsizetype from = 0;
    for (const qsizetype to : cuts) {
        const auto when = std::max(DeadlineScheduler::Clock::now(), nextWriteAt_);
        // The piece holds the stream itself, so it can still be written after this poll is gone.
        // The write's result is not seen here: true from this method means scheduled.
        scheduler->at(when, [stream = stream_, piece = framed.mid(from, to - from)] { stream->writeBytes(piece); });
        nextWriteAt_ = when + plan_.pause;
        from = to;
    }
    return true;
}

void ProxyPoll::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) {
        return;
    }
    // Set before the last frame, so no message can follow it; writePacedLocked does not look at
    // the flag and still lets that frame through.
    finished_ = true;
    if (plan_.end == PollPlan::End::ExceptionFrame) {
        const QByteArray message =
            exceptionMessage(requestId_, QString::fromLatin1(kReasonPollAgain), plan_.exceptionCode);
        if (paced()) {
            writePacedLocked(BodyFrameReader::frame(message));
        } else {
            stream_->writeFrame(message);
        }
    }
    auto scheduler = scheduler_.lock();
    if (paced() && scheduler) {
        // Closing waits for the time after the last scheduled piece; an immediate close would
        // overtake pieces still pending.
        scheduler->at(std::max(DeadlineScheduler::Clock::now(), nextWriteAt_),
                      [stream = stream_] { stream->close(); });
    } else {
        stream_->close();
    }
}

} // namespace tavmesh::server
