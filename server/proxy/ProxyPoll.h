#pragma once

#include "communication/ProxyConnection.h"
#include "server/http/DeadlineScheduler.h"
#include "server/proxy/PollPlan.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh::server {

class FrameStream;

// One held "GetServiceMessageMux" request: a frame stream of length-prefixed XML messages, ended by
// the exception frame whose code asks the client for its next poll. Its plan (tests) may end it
// otherwise, or cut its frames into pieces written apart.
//
// Any thread. Locks: its own mutex, a leaf under the poll registry's; writing only posts to the
// connection, and paced pieces go through the scheduler.
class ProxyPoll {
public:
    static constexpr const char* kOperation = ProxyConnection::kOperation;
    // The second parameter of the exception frame.
    static constexpr int kCodePollAgain = ProxyConnection::kCodePollAgain;
    static constexpr int kCodeSessionInvalid = ProxyConnection::kCodeSessionLost;
    static constexpr const char* kReasonPollAgain = "Poll again";

    ProxyPoll(std::shared_ptr<FrameStream> stream, QString requestId, PollPlan plan,
              std::shared_ptr<DeadlineScheduler> scheduler);

    // False when the stream no longer takes frames (closed, or too far behind): the poll is over.
    bool write(const QByteArray& frame);
    // Several frames in one hand-off to the stream; the count taken from the front.
    qsizetype writeAll(const QList<QByteArray>& frames);
    // `count` frames already framed one after the other in one buffer (each its 4-byte big-endian
    // length, then its bytes), in one hand-off; the count taken from the front.
    qsizetype writeFramed(const QByteArray& frames, qsizetype count);
    // Writes what the plan puts before every frame; false when the stream took nothing.
    bool start();
    // Ends the reply as the plan says; later calls do nothing.
    void finish();
    // A poll whose plan holds it silent takes no message.
    bool takesMessages() const { return plan_.end != PollPlan::End::Never; }
    bool endsAtDeadline() const { return plan_.end != PollPlan::End::Never; }
    std::chrono::milliseconds duration(std::chrono::milliseconds standard) const {
        return plan_.duration.value_or(standard);
    }
    const std::shared_ptr<FrameStream>& stream() const { return stream_; }

    // The exception frame's message, in the XML form.
    static QByteArray exceptionMessage(const QString& requestId, const QString& reason, int code);
    // Answers a poll that is not taken: the exception frame with the code, then the end.
    static void refuse(FrameStream& stream, const QString& requestId, const QString& reason, int code);

private:
    bool paced() const { return !plan_.splitOffsets.isEmpty() || plan_.pause.count() > 0; }
    // Writes the bytes of one frame in the plan's pieces, each after the one before.
    bool writePacedLocked(const QByteArray& framed);

    const std::shared_ptr<FrameStream> stream_;
    const QString requestId_;
    const PollPlan plan_;
    const std::weak_ptr<DeadlineScheduler> scheduler_;
    std::mutex mutex_;
    bool finished_ = false;
    DeadlineScheduler::Clock::time_point nextWriteAt_{};
};

} // namespace tavmesh::server
