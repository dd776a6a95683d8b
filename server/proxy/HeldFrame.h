#pragma once

#include <QByteArray>
#include <memory>

namespace tavmesh::server {

// One message for one address, as the proxy holds it until a poll takes it: its own bytes, or the
// pieces of a fan-out's one encoding, shared by every destination's copy, around the bytes that are
// this copy's own (its destination id). Made whole only when it is written.
class HeldFrame {
public:
    // The encoding of a fan-out around the place of the destination id. `holders` counts the held
    // frames that share it, under the lock of whoever holds them, so that its bytes count once.
    struct Shared {
        QByteArray head;
        QByteArray tail;
        int holders = 0;
        // What the pieces take in memory.
        qint64 heldBytes() const;
    };

    HeldFrame() = default;
    // A message as it stands.
    HeldFrame(QByteArray whole) : own_(std::move(whole)) {}
    HeldFrame(std::shared_ptr<Shared> shared, QByteArray own) : shared_(std::move(shared)), own_(std::move(own)) {}

    qsizetype size() const { return own_.size() + (shared_ ? shared_->head.size() + shared_->tail.size() : 0); }
    bool isEmpty() const { return size() == 0; }
    // The message as it is written.
    QByteArray bytes() const;
    const std::shared_ptr<Shared>& shared() const { return shared_; }
    QByteArray& own() { return own_; }
    const QByteArray& own() const { return own_; }

private:
    std::shared_ptr<Shared> shared_;
    QByteArray own_;
};

} // namespace tavmesh::server
