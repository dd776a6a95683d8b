#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <chrono>
#include <optional>

namespace tavmesh::server {

// How one poll of the proxy answers, for tests of the client's failure paths. A poll without a
// plan holds for the service's poll duration, writes every message as it comes and ends with the
// exception frame that asks for the next poll.
struct PollPlan {
    enum class End {
        ExceptionFrame,        // the exception frame with `exceptionCode`, then the end of the body
        WithoutExceptionFrame, // the end of the body alone
        Never,                 // writes nothing and holds until the client goes away
    };

    End end = End::ExceptionFrame;
    int exceptionCode = -1;
    // How long the poll holds before it ends; the service's poll duration when not set.
    std::optional<std::chrono::milliseconds> duration;
    // Every frame is cut at these offsets from its start and its pieces written apart, `pause`
    // after one another.
    QList<qsizetype> splitOffsets;
    std::chrono::milliseconds pause{0};
    // Written as they stand before any frame (a length no frame may have, say).
    QByteArray leadingBytes;
};

} // namespace tavmesh::server
