#pragma once

#include <QByteArray>
#include <QList>
#include <chrono>

namespace tavmesh {

// What an upload of the stream proxy carried in its first moments, kept to be sent again on the
// next upload when the proxy refuses this one at its start: it does so before it reads a frame
// (the session it was opened under has expired, the stream is unknown), so none of them was
// relayed, and what was said meanwhile is not lost. Not locked: its owner's lock guards it.
class UploadReplay {
public:
    using Clock = std::chrono::steady_clock;

    // window: how long after its opening an upload's pieces are kept; bytes: how many at most.
    UploadReplay(std::chrono::milliseconds window, qsizetype bytes) : window_(window), maxBytes_(bytes) {}

    // A new upload opened: what was kept of the one before goes.
    void opened(Clock::time_point now);
    // A piece written to the current upload.
    void sent(const QByteArray& piece, Clock::time_point now);
    // The current upload was refused: the pieces it carried in its first moments, in their order,
    // when it was refused within them; nothing otherwise. Either way nothing is kept any more.
    QList<QByteArray> takeRefused(Clock::time_point now);

private:
    const std::chrono::milliseconds window_;
    const qsizetype maxBytes_;
    Clock::time_point openedAt_{};
    QList<QByteArray> kept_;
    qsizetype keptBytes_ = 0;
    bool full_ = false;
};

} // namespace tavmesh
