#pragma once

#include "core/LoggableObject.h"
#include "server/http/DeadlineScheduler.h"
#include "server/DropCounter.h"
#include "server/proxy/AddressQueue.h"
#include "server/proxy/PollPlan.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavmesh::server {

class FanOutMessage;
class FrameStream;
class ProxyPoll;

// The receiving side of the proxy: which receiver address belongs to which receiver key, the
// messages held for each address, and the one open poll of each key, which carries the messages of
// every address of that key as they come.
//
// A key stands for one session: it is derived from the session id with a secret of this registry,
// so it needs no table and changes when the server restarts.
//
// A registered address is taken over by a new tunnel of the user whose session registered it, or of
// the person the address names; who may register it at all is the AddressAuthority's to say.
//
// Bounds: a full address queue drops its oldest messages for a new one; once all queues together
// hold `maxQueuedBytes`, a message that finds no open poll is refused. Registrations of a key that
// has had no poll for `receiverIdle` expire with their messages.
//
// Any thread (the server's pool and the scheduler's). Locks: the registry's mutex, under which
// polls are written to (which only posts to their connections); a poll's own mutex and the
// scheduler's are taken inside it.
class PollRegistry : public LoggableObject, public std::enable_shared_from_this<PollRegistry> {
public:
    struct Limits {
        std::chrono::milliseconds pollDuration{30000};
        std::chrono::milliseconds receiverIdle{180000};
        // With keepMessages off, a message is still kept this long after the key's last poll
        // ended, for the next poll that follows at once.
        std::chrono::milliseconds repollGrace{5000};
        int maxReceivers = 100000;
        int maxReceiversPerKey = 1000;
        int maxQueuedMessagesPerAddress = 1000;
        qint64 maxQueuedBytesPerAddress = 4 * 1024 * 1024;
        qint64 maxQueuedBytes = 256 * 1024 * 1024;
    };
    enum class Queued { Delivered, Kept, Dropped, Full };

    // What one poll takes at once of the held messages, made whole: as much as a frame stream
    // queues for its reader.
    static constexpr qint64 kMaxFlushBytes = 8 * 1024 * 1024;
    static constexpr const char* kReasonAddressInUse = "Address in use";
    static constexpr const char* kReasonTooManyReceivers = "Too many receivers";
    static constexpr const char* kReasonKey = "Invalid receiver key";
    static constexpr const char* kReasonPollSession = "Unknown session or receiver key";

    PollRegistry(Limits limits, std::shared_ptr<DeadlineScheduler> scheduler);
    ~PollRegistry() override;

    QString keyFor(const QString& sessionId) const;
    // Registers the address under the session's key for the session's user; the reason when it is
    // refused, else null. ownAddress: the address names the user's own person (AddressAuthority's
    // Own), so a new tunnel takes it over from any other user's session.
    const char* startReceiver(const QString& sessionId, const QString& user, const QString& address,
                              bool keepMessages, bool forceNewTunnel, bool ownAddress = false);
    // Ends the address's registration when it is the session's (an empty key stands for the
    // session's own); the reason when the key is not the session's, else null.
    const char* stopReceiver(const QString& sessionId, const QString& key, const QString& address);
    // Takes the stream as the key's poll (ending the one before), or refuses it with the exception
    // frame for an unknown session or key.
    void openPoll(const QString& sessionId, const QString& key, const std::shared_ptr<FrameStream>& stream,
                  const QString& requestId);
    // One encoded message for an address.
    Queued queue(const QString& address, const QByteArray& message);
    // Messages for addresses, each taken as queue() takes it, in order; those that go to a poll at
    // once are handed to it together. The outcome of each. The copies of a fan-out that are held
    // share its pieces, which count once against the cap.
    std::vector<Queued> queueAll(const QList<std::pair<QString, HeldFrame>>& messages);
    std::vector<Queued> queueAll(const QList<std::pair<QString, QByteArray>>& messages);
    // The copies of one numbered fan-out, each (address, message id) taken as queue() takes it,
    // in order: those that go to a poll at once are written straight into one buffer for it and
    // handed over together; those held are made whole.
    std::vector<Queued> queueFanOut(const FanOutMessage& message,
                                    const QList<std::pair<QString, QString>>& copies);
    // Drops the registrations whose key has had no poll for too long.
    void expire(DeadlineScheduler::Clock::time_point now);
    // Tests: the plans of the next polls taken, in order.
    void addPlan(PollPlan plan);

    int receiverCount() const;
    // The addresses registered as receivers.
    QSet<QString> addresses() const;
    int openPollCount() const;
    // Polls taken since the registry was made.
    int pollsTaken() const;
    qint64 queuedBytes() const;
    // Messages dropped since the registry was made: for no receiver, or one that keeps none.
    qint64 droppedMessages() const { return dropped_.total(); }

private:
    using Clock = DeadlineScheduler::Clock;
    struct Receiver {
        QString key;
        QString user;
        bool keepMessages = true;
        std::shared_ptr<AddressQueue> queue;
        // The address's bytes as an encoding holds them when it needs no escape (else empty): a
        // fan-out's copies put it in as it stands.
        QByteArray plainAddress;
    };
    struct KeyState {
        QStringList addresses;
        std::shared_ptr<ProxyPoll> poll;
        DeadlineScheduler::Token deadline = DeadlineScheduler::kNoToken;
        Clock::time_point lastActivity;
    };

    // Writes the held messages of the addresses into the key's poll, in one hand-off; false when
    // the poll broke off (what it did not take is held again).
    bool flushLocked(const QStringList& addresses, KeyState& state);
    // Takes `count` messages, each for addressOf(i), as queue() takes it, in order: those for a poll
    // at once go to that poll's burst (addTo(i, receiver, burst)), handed over together once all are placed
    // (burst.writeTo(poll), the count taken); the others, and those a poll did not take, are held
    // as heldOf(i).
    template <class Frames, class AddressOf, class AddTo, class HeldOf>
    std::vector<Queued> queueInOrder(qsizetype count, AddressOf addressOf, AddTo addTo, HeldOf heldOf);
    // What queue() does with a message that does not go to a poll at once.
    Queued keepLocked(Receiver& receiver, const KeyState& state, const QString& address, const HeldFrame& message);
    void endPollLocked(KeyState& state);
    // The key goes once it has neither addresses nor a poll.
    void dropKeyIfIdleLocked(const QString& key);
    void removeReceiverLocked(const QString& address);
    void noteDropLocked(const QString& address, const char* why);
    void pollDeadline(const std::shared_ptr<ProxyPoll>& poll, const QString& key);
    void pollClosed(const std::shared_ptr<ProxyPoll>& poll, const QString& key);

    const Limits limits_;
    const std::shared_ptr<DeadlineScheduler> scheduler_;
    const QByteArray secret_;
    mutable std::mutex mutex_;
    // The pieces the held frames share, once each; before the queues, which release theirs as they go.
    qint64 sharedBytes_ = 0;
    QHash<QString, Receiver> receivers_;
    QHash<QString, KeyState> keys_;
    QList<PollPlan> plans_;
    qint64 queuedBytes_ = 0;
    int pollsTaken_ = 0;
    DropCounter dropped_;
};

} // namespace tavmesh::server
