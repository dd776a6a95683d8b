/*
 * Cuts messages into numbered datagrams and rebuilds them from datagrams that may arrive in any
 * order. receiveFragment stores, tests and assembles under one lock, while
 * processIncomingFragment, isMessageComplete and getMessage do the same in separate steps, between
 * which another thread may act. Both paths share the helpers ending in Locked, which expect the
 * mutex to be held already. The message table, the age list of its keys and the running byte total
 * must stay in step, and dropLocked is where a whole message leaves all three.
 */
#include "discovery/FragmentManager.h"

#include "discovery/ByteConversionMethods.h"

#include <algorithm>
#include <ctime>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("FragmentManager");
const QString kTotalLength = QStringLiteral("total length for message %1 is %2");
const QString kCopyingFragment = QStringLiteral(" - copying fragment %1");
constexpr auto kFragmentFunction = "-[FragmentManager fragmentData:fromMessage:]";

// The size field at offset 8 has no constant because arrival does not read it: the payload length
// is taken from the datagram's own size.
constexpr qsizetype kIdOffset = 0;
constexpr qsizetype kNumberOffset = 4;
constexpr qsizetype kCountOffset = 12;

} // namespace

// The lock makes concurrent first calls agree on one object, and the static pointer keeps that
// object alive when callers let go of theirs.
std::shared_ptr<FragmentManager> FragmentManager::instance() {
    static std::mutex classLock;
    static std::shared_ptr<FragmentManager> shared;
    std::lock_guard lock(classLock);
    if (!shared) {
        shared = std::make_shared<FragmentManager>();
    }
    return shared;
}

FragmentManager::FragmentManager(Clock clock) : LoggableObject(kClassName), clock_(std::move(clock)) {}

FragmentManager::TimePoint FragmentManager::now() const {
    if (clock_) {
        return clock_();
    }
#if defined(CLOCK_MONOTONIC_COARSE)
    // The steady clock at its tick's resolution, a few milliseconds: ample for ages of hours, and
    // a fraction of the precise clock's cost, read for every stored datagram.
    timespec coarse{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) == 0) {
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(coarse.tv_sec) +
                                                                          std::chrono::nanoseconds(coarse.tv_nsec)));
    }
#endif
    // Reached when the coarse clock is not defined or its reading fails.
    return std::chrono::steady_clock::now();
}

QByteArray FragmentManager::createHeaderForMsgId(qint32 msgId, qint32 fragmentNumber, qint32 size,
                                                 qint32 totalFragments) {
    QByteArray header;
    header.reserve(kHeaderSize);
    // The order of these four appends fixes the offsets 0, 4, 8 and 12, from which the receiving
    // side reads the fields.
    header.append(ByteConversionMethods::int2NSData(msgId));
    header.append(ByteConversionMethods::int2NSData(fragmentNumber));
    header.append(ByteConversionMethods::int2NSData(size));
    header.append(ByteConversionMethods::int2NSData(totalFragments));
    return header;
}

QList<QByteArray> FragmentManager::fragmentData(const QByteArray& data, qint32 msgId) {
    const qsizetype length = data.size();
    log()->debugMessage(kTotalLength.arg(msgId).arg(length), kFragmentFunction);
    QList<QByteArray> datagrams;
    if (length == 0) {
        return datagrams;
    }
    // Rounds up: 2500 bytes give (2500 + 999) / 1000 = 3 datagrams, with payloads of 1000, 1000
    // and 500.
    const qsizetype count = (length + kMaxPayload - 1) / kMaxPayload;
    datagrams.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype start = i * kMaxPayload;
        const qsizetype size = std::min<qsizetype>(kMaxPayload, length - start);
        if (i < count - 1) {
            log()->debugMessage(kCopyingFragment.arg(i), kFragmentFunction);
        }
        QByteArray datagram = createHeaderForMsgId(msgId, qint32(i), qint32(size), qint32(count));
        datagram.append(data.constData() + start, size);
        datagrams.append(std::move(datagram));
    }
    return datagrams;
}

FragmentManager::Arrival FragmentManager::receiveFragment(const QByteArray& datagram, const QString& source) {
    Arrival arrival;
    if (datagram.size() < kHeaderSize) {
        return arrival;
    }
    const qint32 msgId = ByteConversionMethods::NSData2int(datagram, kIdOffset);
    const qint32 number = ByteConversionMethods::NSData2int(datagram, kNumberOffset);
    const qint32 count = ByteConversionMethods::NSData2int(datagram, kCountOffset);
    if (!acceptable(number, count)) {
        return arrival;
    }
    // Set only after the header was accepted, so an arrival without an id means the datagram was
    // refused.
    arrival.msgId = msgId;
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
        if (count == 1) {
            // Nothing held, so nothing to purge or to collide with: stored and assembled at once,
            // the datagram would leave no trace.
            arrival.message = QByteArray(datagram.constData() + kHeaderSize, datagram.size() - kHeaderSize);
            return arrival;
        }
    } else if (count == 1 && !pending_.contains(MessageKey{source, msgId})) {
        // Nothing held under its key either: it is whole at once, and only the purge is left.
        arrival.message = QByteArray(datagram.constData() + kHeaderSize, datagram.size() - kHeaderSize);
        purgeLocked(now());
        return arrival;
    }
    const TimePoint current = now();
    // A copy: the caller's buffer may be reused for the next datagram.
    const auto it = storeLocked(QByteArray(datagram.constData(), datagram.size()), msgId, number, count, source,
                                current);
    // Tested before the cap is applied, so a message that is now whole leaves the total first. The
    // iterator must not be used further down, since assembly, the cap and the purge can each erase
    // its entry.
    if (completeLocked(it->second)) {
        arrival.message = assembleLocked(it);
    }
    capLocked();
    purgeLocked(current);
    return arrival;
}

std::optional<qint32> FragmentManager::processIncomingFragment(const QByteArray& datagram,
                                                               const QString& source) {
    // Needed before the header fields are read; putFragment repeats the check for those who call
    // it directly.
    if (datagram.size() < kHeaderSize) {
        return std::nullopt;
    }
    const qint32 msgId = ByteConversionMethods::NSData2int(datagram, kIdOffset);
    const qint32 number = ByteConversionMethods::NSData2int(datagram, kNumberOffset);
    const qint32 count = ByteConversionMethods::NSData2int(datagram, kCountOffset);
    // A copy: the caller's buffer may be reused for the next datagram. Stored, then purged.
    if (!putFragment(QByteArray(datagram.constData(), datagram.size()), msgId, number, count, source)) {
        return std::nullopt;
    }
    return msgId;
}

bool FragmentManager::putFragment(const QByteArray& datagram, qint32 msgId, qint32 fragmentID,
                                  qint32 maxNumOfFrag, const QString& source) {
    // Assembly strips kHeaderSize bytes from every stored datagram, so a shorter one would give a
    // negative length there. The message is filed by the arguments, which are not compared with
    // the header bytes.
    if (datagram.size() < kHeaderSize || !acceptable(fragmentID, maxNumOfFrag)) {
        return false;
    }
    const TimePoint current = now();
    std::lock_guard lock(mutex_);
    storeLocked(datagram, msgId, fragmentID, maxNumOfFrag, source, current);
    capLocked();
    purgeLocked(current);
    return true;
}

bool FragmentManager::acceptable(qint32 number, qint32 count) {
    // A count of 3 admits the numbers 0 to 2. The fields are signed, so a value with its top bit
    // set is negative and refused.
    return count >= 1 && count <= kMaxFragments && number >= 0 && number < count;
}

FragmentManager::PendingMap::iterator FragmentManager::storeLocked(const QByteArray& datagram, qint32 msgId,
                                                                   qint32 number, qint32 count,
                                                                   const QString& source, TimePoint current) {
    auto [it, added] = pending_.try_emplace(MessageKey{source, msgId});
    Pending& pending = it->second;
    if (added) {
        // List iterators stay valid while other nodes come and go, so the message can keep its
        // place in the age list and be moved or erased without a search.
        pending.age = ages_.insert(ages_.end(), it->first);
        pending.bytes = kMessageAllowance;
        heldBytes_ += kMessageAllowance;
    }
    const quint64 where = slot(count, number);
    // Finds either the same fragment or the position where inserting keeps the vector sorted,
    // which the completeness test and the assembly rely on.
    const auto at = std::lower_bound(pending.fragments.begin(), pending.fragments.end(), where,
                                     [](const auto& entry, quint64 s) { return entry.first < s; });
    // A repeated fragment changes nothing, not even the time, so repeats cannot keep a stale
    // message alive.
    if (at == pending.fragments.end() || at->first != where) {
        pending.fragments.emplace(at, where, datagram);
        pending.bytes += cost(datagram);
        heldBytes_ += cost(datagram);
        pending.count = count;
        pending.time = current;
        // Moves the node to the end without invalidating the stored iterator. The front thus stays
        // the message that has waited longest for a new fragment.
        ages_.splice(ages_.end(), ages_, pending.age);
    }
    return it;
}

void FragmentManager::capLocked() {
    // Oldest first; the message just stored is the newest, so it goes last (only when it alone
    // is over the cap).
    while (heldBytes_ > kMaxHeldBytes && !ages_.empty()) {
        // Every key in the age list has an entry in the table, so the look-up succeeds; the drop
        // lowers heldBytes_, which ends the loop.
        dropLocked(pending_.find(ages_.front()));
    }
}

bool FragmentManager::isMessageComplete(qint32 msgId, const QString& source) {
    // Called before the lock is taken because it locks the same mutex, which is not recursive. A
    // stale message therefore counts as incomplete.
    removeOldFragments();
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(MessageKey{source, msgId});
    return it != pending_.end() && completeLocked(it->second);
}

bool FragmentManager::completeLocked(const Pending& pending) {
    if (!pending.count) {
        return false;
    }
    // Slots are unique and a count's numbers lie in 0..count-1, so the count's fragments are all
    // there when the last of `count` entries from its first slot on is its last slot.
    const qint32 count = *pending.count;
    const auto first = std::lower_bound(pending.fragments.begin(), pending.fragments.end(), slot(count, 0),
                                        [](const auto& entry, quint64 s) { return entry.first < s; });
    // With a count of 3 and only numbers 0 and 2 held, two entries remain and the length test
    // fails. If fragments of count 5 follow them, the third entry is one of those and differs from
    // slot (3, 2), so the answer is still false.
    return pending.fragments.end() - first >= count && (first + (count - 1))->first == slot(count, count - 1);
}

std::optional<QByteArray> FragmentManager::getMessage(qint32 msgId, const QString& source) {
    removeOldFragments();
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(MessageKey{source, msgId});
    // Completeness is tested again here, since another thread may have taken the message after an
    // earlier isMessageComplete.
    if (it == pending_.end() || !completeLocked(it->second)) {
        return std::nullopt;
    }
    return assembleLocked(it);
}

// The message must be complete: the count is read without a test, and the range of `count` entries
// is taken as present.
QByteArray FragmentManager::assembleLocked(PendingMap::iterator it) {
    Pending& pending = it->second;
    const qint32 count = *pending.count;
    qsizetype total = 0;
    // The fragments of this count lie side by side, in number order, from slot (count, 0).
    const auto first = std::lower_bound(pending.fragments.begin(), pending.fragments.end(), slot(count, 0),
                                        [](const auto& entry, quint64 s) { return entry.first < s; });
    const auto last = first + count;
    // A first pass adds up the payload sizes so that the joined message is allocated once.
    for (auto at = first; at != last; ++at) {
        total += at->second.size() - kHeaderSize;
    }
    QByteArray message;
    message.reserve(total);
    for (auto at = first; at != last; ++at) {
        message.append(at->second.constData() + kHeaderSize, at->second.size() - kHeaderSize);
        // Both totals fall together, so pending.bytes remains the allowance plus the cost of what
        // is still held, and a later drop subtracts just that.
        pending.bytes -= cost(at->second);
        heldBytes_ -= cost(at->second);
    }
    pending.fragments.erase(first, last);
    // Fragments of another count may remain; without a count the message is incomplete until a new
    // fragment sets one.
    pending.count.reset();
    if (pending.fragments.empty()) {
        // Invalidates the caller's iterator.
        dropLocked(it);
    }
    return message;
}

void FragmentManager::removeOldFragments() {
    std::lock_guard lock(mutex_);
    // Nothing held, nothing to date: the clock is read only when it matters.
    if (!ages_.empty()) {
        purgeLocked(now());
    }
}

void FragmentManager::purgeLocked(TimePoint current) {
    while (!ages_.empty()) {
        const auto it = pending_.find(ages_.front());
        // The list runs from oldest to newest, so the first message still within the limit ends
        // the purge. An age of exactly kMaxAge is kept.
        if (current - it->second.time <= kMaxAge) {
            return;
        }
        dropLocked(it);
    }
}

void FragmentManager::dropLocked(PendingMap::iterator it) {
    heldBytes_ -= it->second.bytes;
    // The list node goes first because its iterator is stored in the table entry erased next.
    ages_.erase(it->second.age);
    pending_.erase(it);
}

qint64 FragmentManager::heldBytes() const {
    std::lock_guard lock(mutex_);
    return heldBytes_;
}

int FragmentManager::heldMessages() const {
    std::lock_guard lock(mutex_);
    return int(pending_.size());
}

quint64 FragmentManager::slot(qint32 count, qint32 number) {
    // The count fills the upper 32 bits, so sorting groups fragments by count and then by number:
    // count 2, number 1 gives 2 * 2^32 + 1 = 8589934593.
    return (quint64(quint32(count)) << 32) | quint64(quint32(number));
}

qint64 FragmentManager::cost(const QByteArray& datagram) {
    // A full datagram of 16 + 1000 bytes counts as 1016 + 128 = 1144. Adding and removing both use
    // this function, so the totals balance.
    return datagram.size() + kFragmentAllowance;
}

} // namespace tavmesh
