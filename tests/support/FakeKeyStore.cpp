/*
 * Keeps items in one in-memory list behind a mutex and answers with the platform's security status
 * codes. Each operation takes the lock first; those with a preset failure return it before
 * touching the list. Adding and replacing share one insertion step, which works on a copy of the
 * list and puts it in place only when every item fits, so a failed call leaves the stored items as
 * they were.
 */
#include "tests/support/FakeKeyStore.h"

#include "platform/security/SecurityStatus.h"

namespace tavmesh::test {

using platform::KeyStoreItem;
using platform::KeyStoreQuery;
namespace Status = platform::SecurityStatus;

namespace {

// These four fields make up an item's name; two items that differ in anything else still clash.
bool sameName(const KeyStoreItem& a, const KeyStoreItem& b) {
    return a.itemClass == b.itemClass && a.keyClass == b.keyClass && a.label == b.label &&
           a.applicationTag == b.applicationTag;
}

} // namespace

// The caller must hold mutex_, which cannot be locked twice. Items are checked against the growing
// copy, so a batch can clash with itself: adding [A, A] to an empty store gives kDuplicateItem and
// stores nothing.
int FakeKeyStore::insertLocked(const QList<KeyStoreItem>& items) {
    if (failAdd != 0) {
        return failAdd;
    }
    QList<KeyStoreItem> next = items_;
    for (const KeyStoreItem& item : items) {
        for (const KeyStoreItem& stored : next) {
            if (sameName(stored, item)) {
                return Status::kDuplicateItem;
            }
        }
        next << item;
    }
    items_ = next;
    return Status::kSuccess;
}

int FakeKeyStore::add(const QList<KeyStoreItem>& items) {
    std::lock_guard lock(mutex_);
    return insertLocked(items);
}

int FakeKeyStore::copyFirst(const KeyStoreQuery& query, KeyStoreItem* item) {
    std::lock_guard lock(mutex_);
    if (failCopy != 0) {
        return failCopy;
    }
    for (const KeyStoreItem& stored : items_) {
        if (query.matches(stored)) {
            // A null item asks only whether a match exists.
            if (item) {
                *item = stored;
            }
            return Status::kSuccess;
        }
    }
    return Status::kItemNotFound;
}

int FakeKeyStore::remove(const KeyStoreQuery& query) {
    std::lock_guard lock(mutex_);
    if (failRemove != 0) {
        return failRemove;
    }
    return items_.removeIf([&](const KeyStoreItem& i) { return query.matches(i); }) > 0
               ? Status::kSuccess
               : Status::kItemNotFound;
}

platform::KeyStore::ReplaceStatus FakeKeyStore::replace(const QList<KeyStoreQuery>& old,
                                                        const QList<KeyStoreItem>& items) {
    std::lock_guard lock(mutex_);
    if (failRemove != 0) {
        return {failRemove, 0};
    }
    const QList<KeyStoreItem> before = items_;
    qsizetype removed = 0;
    for (const KeyStoreQuery& q : old) {
        removed += items_.removeIf([&](const KeyStoreItem& i) { return q.matches(i); });
    }
    // Removal comes first so that new items may reuse the names it frees. Finding nothing to
    // remove does not stop the insertion.
    ReplaceStatus status{removed > 0 ? Status::kSuccess : Status::kItemNotFound, insertLocked(items)};
    if (status.addition != Status::kSuccess) {
        items_ = before;
    }
    return status;
}

QList<KeyStoreItem> FakeKeyStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

qsizetype FakeKeyStore::count(const KeyStoreQuery& query) const {
    std::lock_guard lock(mutex_);
    return std::count_if(items_.begin(), items_.end(),
                         [&](const KeyStoreItem& i) { return query.matches(i); });
}

} // namespace tavmesh::test
