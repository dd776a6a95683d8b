#pragma once

#include <QtGlobal>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace tavmesh::server {

// Values filed by a 64-bit digest of their key in one block of slots (open addressing, linear
// probing): an insert or a look-up reads a cache line or two of one block and allocates only when
// the table grows, where a QHash gives each value a node of its own and compares keys rather than
// digests. Several values may share a digest: a look-up walks them with a check of the caller's (the
// key itself, where the digest is not all of it). Not locked.
template <typename Value> class DigestTable {
public:
    static_assert(sizeof(std::size_t) == 8, "digests of 64 bits");

    struct Slot {
        // 0: a free slot.
        std::size_t digest = 0;
        Value value{};
    };

    // The most of the heap a value's slot takes whatever the table's fill: a table is grown when
    // three quarters full, so that it is at least three eighths full after, but a table of two slots
    // holds one value (2 slots and the allocator's header, within 3 for slots of 16 bytes or more).
    static constexpr qint64 kMaxBytesPerValue = 3 * qint64(sizeof(Slot));

    DigestTable() = default;
    DigestTable(DigestTable&&) noexcept = default;
    DigestTable& operator=(DigestTable&&) noexcept = default;
    // A copy of every slot (the tables of a QHash's values are copied only if it is).
    DigestTable(const DigestTable& other) : mask_(other.mask_), shift_(other.shift_), size_(other.size_) {
        if (other.slots_) {
            slots_ = std::make_unique<Slot[]>(mask_ + 1);
            std::copy(other.slots_.get(), other.slots_.get() + mask_ + 1, slots_.get());
        }
    }
    DigestTable& operator=(const DigestTable& other) {
        if (this != &other) {
            *this = DigestTable(other);
        }
        return *this;
    }

    qsizetype size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }

    // The first slot of that digest whose value `is` accepts, or null.
    template <typename Is> Slot* find(std::size_t digest, Is&& is) {
        return const_cast<Slot*>(std::as_const(*this).find(digest, is));
    }
    template <typename Is> const Slot* find(std::size_t digest, Is&& is) const {
        if (!slots_) {
            return nullptr;
        }
        digest = stored(digest);
        for (std::size_t i = home(digest);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.digest == 0) {
                return nullptr;
            }
            if (slot.digest == digest && is(slot.value)) {
                return &slot;
            }
        }
    }
    // Asks the processor for the digest's first slot, so that a look-up or an insert soon after
    // finds it in the cache: the misses of several tables then overlap.
    void prefetch(std::size_t digest) const {
        if (slots_) {
            __builtin_prefetch(&slots_[home(stored(digest))]);
        }
    }
    // Room for that many values in all without growing. A table reserved for more than it comes
    // to hold may take more than kMaxBytesPerValue for each value it holds.
    void reserve(qsizetype values) {
        std::size_t capacity = slots_ ? mask_ + 1 : kMinCapacity;
        while (maxFill(capacity) < std::size_t(values)) {
            capacity *= 2;
        }
        if (!slots_ || capacity > mask_ + 1) {
            rehash(capacity);
        }
    }
    // A new slot of that digest, beside those that hold it already. Slots found before may move.
    Slot& insert(std::size_t digest, Value value) {
        if (!slots_ || std::size_t(size_) + 1 > maxFill(mask_ + 1)) {
            grow();
        }
        Slot& slot = freeSlot(stored(digest));
        slot.value = std::move(value);
        ++size_;
        return slot;
    }
    // Frees a slot that find or insert answered. Other slots may move.
    void erase(Slot* slot) {
        std::size_t hole = std::size_t(slot - slots_.get());
        // Each slot after the hole that may stand there (its home is not after the hole) moves into it.
        for (std::size_t next = (hole + 1) & mask_; slots_[next].digest != 0; next = (next + 1) & mask_) {
            const std::size_t fromHome = (next - home(slots_[next].digest)) & mask_;
            if (fromHome >= ((next - hole) & mask_)) {
                slots_[hole] = std::move(slots_[next]);
                hole = next;
            }
        }
        slots_[hole] = Slot{};
        --size_;
    }

private:
    static constexpr std::size_t kMinCapacity = 2;

    static std::size_t stored(std::size_t digest) { return digest == 0 ? 1 : digest; }
    static std::size_t maxFill(std::size_t capacity) { return capacity * 3 / 4; }
    // The digest's first slot: its top bits once multiplied by the golden ratio, so that digests
    // that differ in few bits (positions one after another) spread over the table.
    std::size_t home(std::size_t digest) const { return (digest * 0x9E3779B97F4A7C15ULL) >> shift_; }

    Slot& freeSlot(std::size_t digest) {
        std::size_t i = home(digest);
        while (slots_[i].digest != 0) {
            i = (i + 1) & mask_;
        }
        slots_[i].digest = digest;
        return slots_[i];
    }

    void grow() { rehash(slots_ ? 2 * (mask_ + 1) : kMinCapacity); }

    void rehash(std::size_t capacity) {
        const std::size_t oldCapacity = slots_ ? mask_ + 1 : 0;
        std::unique_ptr<Slot[]> old = std::move(slots_);
        slots_ = std::make_unique<Slot[]>(capacity);
        mask_ = capacity - 1;
        shift_ = 64 - __builtin_ctzll(capacity);
        for (std::size_t i = 0; i < oldCapacity; ++i) {
            if (old[i].digest != 0) {
                freeSlot(old[i].digest).value = std::move(old[i].value);
            }
        }
    }

    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    qsizetype size_ = 0;
};

} // namespace tavmesh::server
