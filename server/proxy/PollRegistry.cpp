/*
 * Routes each message to its address: into the open poll of the address's key when nothing is held
 * before it, else into the address's queue, if it may be held at all. Two tables under one mutex
 * carry this, receivers by address and states by key, and they must agree: a receiver's key has a
 * state that lists the address. Methods ending in Locked expect the mutex to be held. A poll that
 * takes fewer messages than it was given is ended and the rest wait, in order, for the next.
 * Callbacks return through pollClosed and pollDeadline, which ignore a replaced poll.
 */
#include "server/proxy/PollRegistry.h"

#include "server/ClientText.h"
#include "server/http/ServletContext.h"
#include "server/proxy/FanOutMessage.h"
#include "server/proxy/ProxyPoll.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <algorithm>

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionQueue = "-[PollRegistry queue]";
constexpr const char* kFunctionExpire = "-[PollRegistry expire]";
constexpr const char* kDropNoReceiver = "no receiver is registered at that address";
constexpr const char* kDropNotKept = "its receiver keeps no messages and has no poll near";
constexpr int kSecretLength = 32;
constexpr qsizetype kKeyBytes = 16;

QByteArray randomSecret() {
    QByteArray secret(kSecretLength, '\0');
    // The range is filled in whole 32-bit words, so the length must be a multiple of four: 32
    // bytes are 8 words.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(secret.data()),
                                         reinterpret_cast<quint32*>(secret.data() + secret.size()));
    return secret;
}

} // namespace

PollRegistry::PollRegistry(Limits limits, std::shared_ptr<DeadlineScheduler> scheduler)
    : LoggableObject(QStringLiteral("PollRegistry")), limits_(limits), scheduler_(std::move(scheduler)),
      secret_(randomSecret()) {}

PollRegistry::~PollRegistry() = default;

QString PollRegistry::keyFor(const QString& sessionId) const {
    const QByteArray mac =
        QMessageAuthenticationCode::hash(sessionId.toUtf8(), secret_, QCryptographicHash::Sha256);
    // Half of the 32-byte MAC, as unpadded base64: 128 bits at 6 bits a character give 22
    // characters. The same session id gives the same key for the registry's whole life, so a key
    // is checked by deriving it again.
    return QString::fromLatin1(
        mac.left(kKeyBytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Every refusal comes before the first change, so a refused call leaves both tables as they were.
// An address registered again under the same key passes neither limit check and keeps its queue.
const char* PollRegistry::startReceiver(const QString& sessionId, const QString& user, const QString& address,
                                        bool keepMessages, bool forceNewTunnel, bool ownAddress) {
    const QString key = keyFor(sessionId);
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(address);
    const auto state = keys_.constFind(key);
    const bool moving = it != receivers_.end() && it->key != key;
    if (it == receivers_.end() || moving) {
        // A new tunnel takes over what the same user registered, and the person's own address.
        if (moving && (!forceNewTunnel || (it->user != user && !ownAddress))) {
            return kReasonAddressInUse;
        }
        // A move adds no receiver to the total, so only the new key's own limit applies to it:
        // with a limit of 1000, a key that has 1000 addresses is refused one more, new or moved.
        if ((!moving && receivers_.size() >= limits_.maxReceivers) ||
            (state != keys_.constEnd() && state->addresses.size() >= limits_.maxReceiversPerKey)) {
            return kReasonTooManyReceivers;
        }
    }
    if (moving) {
        const QString oldKey = it->key;
        KeyState& old = keys_[oldKey];
        old.addresses.removeOne(address);
        if (old.addresses.isEmpty()) {
            endPollLocked(old);
        }
        // May erase the state that `old` refers to, so it comes after the last use of it.
        dropKeyIfIdleLocked(oldKey);
    }
    Receiver& receiver = receivers_[address];
    // Only a new entry lacks a queue. A moved address keeps its own, so messages held under the
    // old key go to the new one.
    if (!receiver.queue) {
        receiver.queue = std::make_shared<AddressQueue>(limits_.maxQueuedMessagesPerAddress,
                                                        limits_.maxQueuedBytesPerAddress, &sharedBytes_);
        receiver.plainAddress = FanOutMessage::plainBytes(address);
    }
    receiver.key = key;
    receiver.user = user;
    receiver.keepMessages = keepMessages;
    KeyState& own = keys_[key];
    if (!own.addresses.contains(address)) {
        own.addresses.append(address);
    }
    own.lastActivity = Clock::now();
    // Messages that came with a moved address go into a poll that is already open. If some stay
    // held, the poll is ended so that the next one can take them.
    if (own.poll && !flushLocked({address}, own)) {
        endPollLocked(own);
    }
    return nullptr;
}

const char* PollRegistry::stopReceiver(const QString& sessionId, const QString& key, const QString& address) {
    const QString own = keyFor(sessionId);
    if (!key.isEmpty() && key != own) {
        return kReasonKey;
    }
    std::lock_guard lock(mutex_);
    const auto it = receivers_.constFind(address);
    // An address that is unknown or belongs to another session is left alone and still answers
    // null, so stopping twice succeeds.
    if (it == receivers_.constEnd() || it->key != own) {
        return nullptr;
    }
    removeReceiverLocked(address);
    // The receiver named this key, so its state exists and the look-up adds none.
    KeyState& state = keys_[own];
    if (state.addresses.isEmpty()) {
        endPollLocked(state);
    }
    dropKeyIfIdleLocked(own);
    return nullptr;
}

void PollRegistry::openPoll(const QString& sessionId, const QString& key,
                            const std::shared_ptr<FrameStream>& stream, const QString& requestId) {
    std::lock_guard lock(mutex_);
    const auto found = keys_.find(key);
    // A poll needs the key its session id yields and at least one address under it, so
    // startReceiver comes first. A refusal leaves an open poll running and uses up no plan.
    if (sessionId.isEmpty() || key != keyFor(sessionId) || found == keys_.end() || found->addresses.isEmpty()) {
        ProxyPoll::refuse(*stream, requestId, QString::fromLatin1(kReasonPollSession),
                          ProxyPoll::kCodeSessionInvalid);
        return;
    }
    KeyState& state = *found;
    auto poll = std::make_shared<ProxyPoll>(stream, requestId, plans_.isEmpty() ? PollPlan{} : plans_.takeFirst(),
                                            scheduler_);
    // Comes before the new poll is stored, because endPollLocked finishes whichever poll the state
    // holds and cancels its deadline.
    endPollLocked(state);
    state.poll = poll;
    state.lastActivity = Clock::now();
    ++pollsTaken_;

    // Empty unless a shared_ptr owns the registry, and the callbacks then do nothing. Being weak,
    // these pointers also keep a waiting callback from prolonging the life of the registry or the
    // poll.
    const std::weak_ptr<PollRegistry> self = weak_from_this();
    const std::weak_ptr<ProxyPoll> weakPoll = poll;
    const std::weak_ptr<DeadlineScheduler> scheduler = scheduler_;
    // The client may go away on any thread, even inside a write under this lock: only post.
    stream->setOnClosed([self, weakPoll, scheduler, key] {
        if (auto running = scheduler.lock()) {
            running->post([self, weakPoll, key] {
                auto registry = self.lock();
                auto closed = weakPoll.lock();
                if (registry && closed) {
                    registry->pollClosed(closed, key);
                }
            });
        }
    });
    if (!poll->start()) {
        endPollLocked(state);
        return;
    }
    // Held messages go out under the same lock that made the poll visible, so a message queued
    // from another thread cannot overtake them.
    if (!flushLocked(state.addresses, state)) {
        endPollLocked(state);
        return;
    }
    if (poll->endsAtDeadline()) {
        // Even when due at once, the callback has to wait in pollDeadline for the mutex held here,
        // so its token is stored first.
        state.deadline = scheduler_->after(poll->duration(limits_.pollDuration), [self, weakPoll, key] {
            auto registry = self.lock();
            auto due = weakPoll.lock();
            if (registry && due) {
                registry->pollDeadline(due, key);
            }
        });
    }
}

PollRegistry::Queued PollRegistry::queue(const QString& address, const QByteArray& message) {
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(address);
    if (it == receivers_.end()) {
        noteDropLocked(address, kDropNoReceiver);
        return Queued::Dropped;
    }
    KeyState& state = keys_[it->key];
    // With messages still held, as under a poll that takes none, a new one written now would
    // overtake them, so it joins the queue instead.
    if (state.poll && state.poll->takesMessages() && it->queue->isEmpty()) {
        if (state.poll->write(message)) {
            return Queued::Delivered;
        }
        // Ending the poll stamps lastActivity, so keepLocked finds the key within its grace and
        // can hold the message even with keepMessages off.
        endPollLocked(state);
    }
    return keepLocked(*it, state, address, message);
}

std::vector<PollRegistry::Queued> PollRegistry::queueAll(const QList<std::pair<QString, QByteArray>>& messages) {
    QList<std::pair<QString, HeldFrame>> frames;
    frames.reserve(messages.size());
    for (const auto& [address, message] : messages) {
        frames.append({address, HeldFrame(message)});
    }
    return queueAll(frames);
}

std::vector<PollRegistry::Queued> PollRegistry::queueAll(const QList<std::pair<QString, HeldFrame>>& messages) {
    // Each copy is made whole only as its poll takes it.
    struct Frames {
        QList<HeldFrame> held;
        void add(const HeldFrame& frame) { held.append(frame); }
        qsizetype writeTo(ProxyPoll& poll) {
            QList<QByteArray> whole;
            whole.reserve(held.size());
            for (const HeldFrame& frame : held) {
                whole.append(frame.bytes());
            }
            held.clear();
            return poll.writeAll(whole);
        }
    };
    return queueInOrder<Frames>(
        messages.size(), [&](qsizetype i) -> const QString& { return messages.at(i).first; },
        [&](qsizetype i, const Receiver&, Frames& burst) { burst.add(messages.at(i).second); },
        [&](qsizetype i) { return messages.at(i).second; });
}

std::vector<PollRegistry::Queued>
PollRegistry::queueFanOut(const FanOutMessage& message, const QList<std::pair<QString, QString>>& copies) {
    // The copies for one poll are written one after the other into one buffer, each once; a poll
    // that refuses the buffer takes none of them.
    struct Frames {
        QByteArray framed;
        qsizetype count = 0;
        qsizetype writeTo(ProxyPoll& poll) {
            const qsizetype taken = poll.writeFramed(framed, count);
            // The burst lives until all bursts are written, so its buffer is released here rather
            // than with it.
            framed = QByteArray();
            return taken;
        }
    };
    return queueInOrder<Frames>(
        copies.size(), [&](qsizetype i) -> const QString& { return copies.at(i).first; },
        [&](qsizetype i, const Receiver& receiver, Frames& burst) {
            message.appendFrameTo(burst.framed, copies.at(i).first, copies.at(i).second,
                                  receiver.plainAddress);
            ++burst.count;
        },
        [&](qsizetype i) { return HeldFrame(message.encodeFor(copies.at(i).first, copies.at(i).second)); });
}

// Works in two passes under one lock: the first puts each message into its poll's burst or holds
// it, the second writes the bursts and holds what a poll did not take. Outcomes start as Dropped,
// so a message without a receiver needs no entry of its own.
template <class Frames, class AddressOf, class AddTo, class HeldOf>
std::vector<PollRegistry::Queued> PollRegistry::queueInOrder(qsizetype count, AddressOf addressOf,
                                                             AddTo addTo, HeldOf heldOf) {
    std::vector<Queued> outcomes(size_t(count), Queued::Dropped);
    // The messages going to each poll, with their places.
    struct Burst {
        QString key;
        std::shared_ptr<ProxyPoll> poll;
        Frames frames;
        std::vector<qsizetype> places;
    };
    std::vector<Burst> bursts;
    std::lock_guard lock(mutex_);
    // The addresses of a fan-out mostly follow each other by key: the key's state and burst of the
    // message before serve the next without a look-up. Nothing below adds or removes a key.
    const QString* lastKey = nullptr;
    KeyState* lastState = nullptr;
    qsizetype lastBurst = -1;
    for (qsizetype i = 0; i < count; ++i) {
        const QString& address = addressOf(i);
        const auto it = receivers_.find(address);
        if (it == receivers_.end()) {
            noteDropLocked(address, kDropNoReceiver);
            continue;
        }
        // For keys running A, A, B, the second message reuses the state and burst of the first,
        // and the third looks up its own. The pointer into the receiver stays valid because the
        // loop leaves receivers_ unchanged.
        if (!lastKey || it->key != *lastKey) {
            lastKey = &it->key;
            lastState = &keys_[it->key];
            lastBurst = -1;
        }
        KeyState& state = *lastState;
        // Its queue stays empty while its messages wait in a burst, so later ones follow them there.
        if (state.poll && state.poll->takesMessages() && it->queue->isEmpty()) {
            if (lastBurst < 0 || bursts[size_t(lastBurst)].poll != state.poll) {
                const auto burst = std::find_if(bursts.begin(), bursts.end(),
                                                [&](const Burst& b) { return b.poll == state.poll; });
                // When no burst matches, the distance equals the number of bursts, which is the
                // index the push_back then fills: with two bursts, index 2.
                lastBurst = burst - bursts.begin();
                if (burst == bursts.end()) {
                    bursts.push_back({it->key, state.poll, {}, {}});
                }
            }
            // Fetched by index for each message, since a push_back may move the bursts in memory.
            Burst* burst = &bursts[size_t(lastBurst)];
            addTo(i, *it, burst->frames);
            burst->places.push_back(i);
            // Provisional: the second pass overwrites it if the poll does not take the message.
            outcomes[size_t(i)] = Queued::Delivered;
            continue;
        }
        outcomes[size_t(i)] = keepLocked(*it, state, address, heldOf(i));
    }
    for (Burst& burst : bursts) {
        const qsizetype taken = burst.frames.writeTo(*burst.poll);
        if (taken == qsizetype(burst.places.size())) {
            continue;
        }
        // The poll broke off: what it did not take is held, in order, as queue() would hold it.
        KeyState& state = keys_[burst.key];
        if (state.poll == burst.poll) {
            endPollLocked(state);
        }
        // The count taken runs from the front: with places 0, 2 and 5 and one message taken, 2 and
        // 5 are held, in that order.
        for (size_t j = size_t(taken); j < burst.places.size(); ++j) {
            const qsizetype place = burst.places[j];
            const QString& address = addressOf(place);
            const auto it = receivers_.find(address);
            outcomes[size_t(place)] =
                it == receivers_.end() ? Queued::Dropped : keepLocked(*it, state, address, heldOf(place));
        }
    }
    return outcomes;
}

PollRegistry::Queued PollRegistry::keepLocked(Receiver& receiver, const KeyState& state, const QString& address,
                                              const HeldFrame& message) {
    // With a grace of 5000 ms, a message 4999 ms after the last activity still counts as near a
    // poll, and one at 5000 ms does not. Registering stamps the activity too, so a new receiver
    // has this grace before its first poll.
    const bool pollNear = state.poll || Clock::now() - state.lastActivity < limits_.repollGrace;
    if (!receiver.keepMessages && !pollNear) {
        noteDropLocked(address, kDropNotKept);
        return Queued::Dropped;
    }
    // What holding the message takes, not only its size: small ones cost their blocks, and an
    // encoder's spare room is given back first.
    if (queuedBytes_ + sharedBytes_ + AddressQueue::addedBytes(message) > limits_.maxQueuedBytes) {
        return Queued::Full;
    }
    const qint64 before = receiver.queue->heldBytes();
    const int dropped = receiver.queue->push(message);
    // The change can be negative, when the push drops older messages larger than the new one: from
    // 900 bytes held to 700 it adds -200.
    queuedBytes_ += receiver.queue->heldBytes() - before;
    if (dropped > 0) {
        log()->debugMessage(QStringLiteral("%1 held messages dropped for a full queue").arg(dropped),
                            kFunctionQueue);
    }
    return Queued::Kept;
}

void PollRegistry::noteDropLocked(const QString& address, const char* why) {
    // count() decides whether this drop gets a log line; the total in the line covers the drops
    // that got none.
    if (dropped_.count()) {
        log()->warnMessage(QStringLiteral("Message for %1 dropped: %2 (%3 dropped so far)")
                               .arg(ClientText::forLog(address), QLatin1String(why))
                               .arg(dropped_.total()),
                           kFunctionQueue);
    }
}

void PollRegistry::expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Collected first, because removing keys during the walk would invalidate its iterator.
    QStringList idle;
    for (auto it = keys_.cbegin(); it != keys_.cend(); ++it) {
        // An open poll keeps its key however old the last activity is. Without one, reaching the
        // limit exactly is enough.
        if (!it->poll && now - it->lastActivity >= limits_.receiverIdle) {
            idle.append(it.key());
        }
    }
    int receivers = 0;
    for (const QString& key : idle) {
        // A copy, because removeReceiverLocked takes each address out of the key's own list while
        // this loop runs.
        const QStringList addresses = keys_.value(key).addresses;
        for (const QString& address : addresses) {
            removeReceiverLocked(address);
            ++receivers;
        }
        keys_.remove(key);
    }
    if (receivers > 0) {
        log()->debugMessage(QStringLiteral("%1 receivers expired without a poll").arg(receivers), kFunctionExpire);
    }
}

void PollRegistry::addPlan(PollPlan plan) {
    std::lock_guard lock(mutex_);
    plans_.append(std::move(plan));
}

int PollRegistry::receiverCount() const {
    std::lock_guard lock(mutex_);
    return int(receivers_.size());
}

QSet<QString> PollRegistry::addresses() const {
    std::lock_guard lock(mutex_);
    QSet<QString> addresses;
    addresses.reserve(receivers_.size());
    for (auto it = receivers_.cbegin(); it != receivers_.cend(); ++it) {
        addresses.insert(it.key());
    }
    return addresses;
}

int PollRegistry::openPollCount() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const KeyState& state : keys_) {
        count += state.poll ? 1 : 0;
    }
    return count;
}

int PollRegistry::pollsTaken() const {
    std::lock_guard lock(mutex_);
    return pollsTaken_;
}

qint64 PollRegistry::queuedBytes() const {
    std::lock_guard lock(mutex_);
    // The same sum that keepLocked measures against maxQueuedBytes.
    return queuedBytes_ + sharedBytes_;
}

// The state must have a poll. One that takes no messages gives true with the queues untouched, so
// callers leave it open.
bool PollRegistry::flushLocked(const QStringList& addresses, KeyState& state) {
    if (!state.poll->takesMessages()) {
        return true;
    }
    QList<QByteArray> frames;
    QList<HeldFrame> held;
    // Whose queue each frame left, and what it took there.
    std::vector<std::pair<AddressQueue*, qint64>> owners;
    // Held copies share their pieces: they are made whole here, no more than a poll takes at once.
    qint64 wholeBytes = 0;
    for (const QString& address : addresses) {
        const auto it = receivers_.find(address);
        if (it == receivers_.end()) {
            continue;
        }
        AddressQueue& queue = *it->queue;
        // The bound is tested before each frame, so the last one may pass it: at one byte below 8
        // MiB, another whole frame is still taken.
        while (!queue.isEmpty() && wholeBytes < kMaxFlushBytes) {
            const qint64 before = queue.heldBytes();
            held.append(queue.takeFirst());
            frames.append(held.last().bytes());
            wholeBytes += frames.last().size();
            // The queue's change in held bytes is recorded, not the frame's size, so that putting
            // the frame back can restore the same amount.
            owners.emplace_back(&queue, before - queue.heldBytes());
            queuedBytes_ -= owners.back().second;
        }
    }
    if (frames.isEmpty()) {
        return true;
    }
    const qsizetype written = state.poll->writeAll(frames);
    frames.clear();
    // Back to the front of their queues, the last first, so that each queue keeps its order.
    for (qsizetype i = held.size() - 1; i >= written; --i) {
        auto& [queue, taken] = owners[size_t(i)];
        queue->pushFront(std::move(held[i]));
        queuedBytes_ += taken;
    }
    if (written < held.size()) {
        return false;
    }
    // What is left past the bound waits for the next poll, as for a reader too slow for it all.
    for (const QString& address : addresses) {
        const auto it = receivers_.constFind(address);
        if (it != receivers_.constEnd() && !it->queue->isEmpty()) {
            // The poll took all it was offered, yet false has the caller end it: queue() writes
            // only past an empty queue, so later messages would pile up behind the rest while the
            // poll stayed open.
            return false;
        }
    }
    return true;
}

// Does nothing without a poll. The key's state stays even when it has no addresses, so a caller's
// reference remains usable until dropKeyIfIdleLocked.
void PollRegistry::endPollLocked(KeyState& state) {
    if (!state.poll) {
        return;
    }
    scheduler_->cancel(state.deadline);
    state.deadline = DeadlineScheduler::kNoToken;
    state.poll->finish();
    state.poll.reset();
    // Both the repoll grace and the idle time count from here.
    state.lastActivity = Clock::now();
}

void PollRegistry::dropKeyIfIdleLocked(const QString& key) {
    const auto it = keys_.constFind(key);
    if (it != keys_.constEnd() && it->addresses.isEmpty() && !it->poll) {
        keys_.erase(it);
    }
}

void PollRegistry::removeReceiverLocked(const QString& address) {
    const auto it = receivers_.find(address);
    if (it == receivers_.end()) {
        return;
    }
    // Read before the erase below, which releases the registry's hold on the queue. An emptied key
    // state is left for the caller to deal with.
    queuedBytes_ -= it->queue->heldBytes();
    const auto state = keys_.find(it->key);
    if (state != keys_.end()) {
        state->addresses.removeOne(address);
    }
    receivers_.erase(it);
}

void PollRegistry::pollDeadline(const std::shared_ptr<ProxyPoll>& poll, const QString& key) {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key);
    // The poll may have ended or been replaced while this callback waited for the mutex; comparing
    // pointers keeps a late deadline from ending its successor.
    if (it == keys_.end() || it->poll != poll) {
        return;
    }
    // This token has fired already, so it is cleared before endPollLocked would cancel it.
    it->deadline = DeadlineScheduler::kNoToken;
    endPollLocked(*it);
    dropKeyIfIdleLocked(key);
}

void PollRegistry::pollClosed(const std::shared_ptr<ProxyPoll>& poll, const QString& key) {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key);
    if (it == keys_.end() || it->poll != poll) {
        return;
    }
    scheduler_->cancel(it->deadline);
    it->deadline = DeadlineScheduler::kNoToken;
    // Let go without finish(), as the client is gone. Held messages stay in their queues for the
    // next poll.
    it->poll.reset();
    it->lastActivity = Clock::now();
    dropKeyIfIdleLocked(key);
}

} // namespace tavmesh::server
