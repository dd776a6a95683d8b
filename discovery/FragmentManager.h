#pragma once

#include "core/LoggableObject.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavmesh {

// Cuts outgoing local-network messages into datagrams of at most 1000 payload bytes behind a
// 16-byte big-endian header (message id, fragment number, payload size, fragment count), and puts
// incoming ones together again. Reassembly is keyed by the sender's address and the header, and is
// bounded: refused headers are never stored, stale messages are purged, and the bytes held for
// incomplete messages are capped, oldest message dropped first. Any thread; one mutex guards it all.
class FragmentManager : public LoggableObject {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int kHeaderSize = 16;
    static constexpr int kMaxPayload = 1000;
    static constexpr int kMaxFragments = 1024;
    // Age of a message's latest new fragment after which the message is dropped.
    static constexpr std::chrono::seconds kMaxAge{60000};
    static constexpr qint64 kMaxHeldBytes = qint64(16) * 1024 * 1024;
    // Counted beside each stored datagram, so that many tiny datagrams hold no more memory than a
    // few large ones: its buffer's header and its slot in the message.
    static constexpr qint64 kFragmentAllowance = 128;
    // Counted beside each incomplete message: its entries in the message table and the age list,
    // its fragment list and its copy of the sender's address. Many messages of one datagram each
    // thus hold no more memory than the cap says.
    static constexpr qint64 kMessageAllowance = 512;

    static std::shared_ptr<FragmentManager> instance();
    // An object of its own (tests); the clock defaults to the steady clock.
    explicit FragmentManager(Clock clock = {});

    static QByteArray createHeaderForMsgId(qint32 msgId, qint32 fragmentNumber, qint32 size,
                                           qint32 totalFragments);
    // The datagrams of the message, fragment 0 first; none for empty bytes.
    QList<QByteArray> fragmentData(const QByteArray& data, qint32 msgId);

    // What one received datagram brought.
    struct Arrival {
        // The message id of its header; nothing when the datagram was refused.
        std::optional<qint32> msgId;
        // The whole message when this datagram completed it (it is then forgotten).
        std::optional<QByteArray> message;
    };
    // Stores, purges and, when the message is whole, assembles in one step under one lock, with the
    // clock read at most once: the reader's path. The same as processIncomingFragment, then
    // isMessageComplete and getMessage, except that a completed message no longer pushes others out
    // over the cap before it is taken out.
    Arrival receiveFragment(const QByteArray& datagram, const QString& source);

    // Stores the datagram and answers its message id; nothing when it is refused (shorter than the
    // header, a count outside 1..1024, a number outside 0..count-1).
    std::optional<qint32> processIncomingFragment(const QByteArray& datagram, const QString& source);
    // Stores one fragment unless the same one is held already (the first copy wins); false when refused.
    bool putFragment(const QByteArray& datagram, qint32 msgId, qint32 fragmentID, qint32 maxNumOfFrag,
                     const QString& source);
    bool isMessageComplete(qint32 msgId, const QString& source);
    // The payloads of the whole message joined in fragment order, which are then forgotten; nothing
    // while it is incomplete.
    std::optional<QByteArray> getMessage(qint32 msgId, const QString& source);
    // Drops every message whose latest new fragment is older than kMaxAge.
    void removeOldFragments();

    // What the cap counts, for checks.
    qint64 heldBytes() const;
    int heldMessages() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct MessageKey {
        QString source;
        qint32 id = 0;
        bool operator==(const MessageKey&) const = default;
    };
    struct MessageKeyHash {
        size_t operator()(const MessageKey& key) const noexcept { return qHashMulti(0, key.source, key.id); }
    };
    struct Pending {
        // The count of the latest new fragment; none once the message was assembled.
        std::optional<qint32> count;
        // Sorted by slot (count, number): fragments of another count stay until the message goes.
        // A plain vector: a message of one fragment costs a few bytes beside it, not a hash table.
        std::vector<std::pair<quint64, QByteArray>> fragments;
        qint64 bytes = 0;
        TimePoint time;
        std::list<MessageKey>::iterator age;
    };

    using PendingMap = std::unordered_map<MessageKey, Pending, MessageKeyHash>;

    static quint64 slot(qint32 count, qint32 number);
    static bool acceptable(qint32 number, qint32 count);
    static qint64 cost(const QByteArray& datagram);
    TimePoint now() const;
    // Under the mutex.
    PendingMap::iterator storeLocked(const QByteArray& datagram, qint32 msgId, qint32 number, qint32 count,
                                     const QString& source, TimePoint current);
    void capLocked();
    static bool completeLocked(const Pending& pending);
    // Joins a complete message's payloads and forgets them (and the message when nothing of it is left).
    QByteArray assembleLocked(PendingMap::iterator it);
    void purgeLocked(TimePoint now);
    void dropLocked(PendingMap::iterator it);

    const Clock clock_;
    mutable std::mutex mutex_;
    PendingMap pending_;
    // Oldest latest-new-fragment first.
    std::list<MessageKey> ages_;
    qint64 heldBytes_ = 0;
};

} // namespace tavmesh
