#include "communication/UploadReplay.h"

namespace tavmesh {

void UploadReplay::opened(Clock::time_point now) {
    openedAt_ = now;
    kept_.clear();
    keptBytes_ = 0;
    full_ = false;
}

void UploadReplay::sent(const QByteArray& piece, Clock::time_point now) {
    if (full_ || now - openedAt_ > window_) {
        return;
    }
    // Past the bound, the pieces kept would no longer be all of what the upload carried.
    if (keptBytes_ + piece.size() > maxBytes_) {
        full_ = true;
        kept_.clear();
        keptBytes_ = 0;
        return;
    }
    kept_.append(piece);
    keptBytes_ += piece.size();
}

QList<QByteArray> UploadReplay::takeRefused(Clock::time_point now) {
    QList<QByteArray> pieces;
    if (!full_ && now - openedAt_ <= window_) {
        pieces.swap(kept_);
    }
    kept_.clear();
    keptBytes_ = 0;
    full_ = true;
    return pieces;
}

} // namespace tavmesh
