/*
 * Narrows a search to the positions that could match, by filing each position under hashes of its
 * description's uid, name and parameters. keysOf makes the keys, and add, refile and remove keep
 * them filed; candidates asks narrowest for one key per template and joins the positions under
 * those keys. The result may hold positions that do not match, since one criterion per template is
 * used and different texts can share a hash. A key's first position sits in its slot of byKey_;
 * further ones are in more_, announced by the kHasMore bit, so positions themselves must leave
 * that bit clear.
 */
#include "server/repository/RepositoryIndex.h"

#include "discovery/DescriptionMatcher.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

// One key per field kind, the kind hashed before the texts.
constexpr char16_t kUidKind = u'u';
constexpr char16_t kNameKind = u'n';
constexpr char16_t kParamKind = u'p';

// Fixed at first use: filed keys are found again only if every later hash uses the same seed.
size_t seed() {
    static const size_t seed = QHashSeed::globalSeed();
    return seed;
}

size_t uidKey(const QString& exact) {
    // The kind keeps a uid and a name of the same text under separate keys.
    return qHashMulti(seed(), kUidKind, exact);
}

size_t nameKey(const QString& exact) {
    return qHashMulti(seed(), kNameKind, exact);
}

size_t paramKey(const QString& name, const QString& exact) {
    return qHashMulti(seed(), kParamKind, name, exact);
}

} // namespace

RepositoryIndex::Keys RepositoryIndex::keysOf(const ResourceDescription& description) {
    Keys keys;
    const ResourceParamList& params = description.params();
    // Room for the uid, the name and at most one key per parameter.
    keys.reserve(2 + std::size_t(params.size()));
    description.withFields([&](const ResourceDescription::Fields& fields) { addKeysOf(fields, keys); });
    for (const auto& param : params) {
        if (param) {
            param->withFields([&](const QString& name, const QString& value) { addKeyOf(name, value, keys); });
        }
    }
    // Sorted and without repeats, as refile's merge needs them.
    settle(keys);
    return keys;
}

void RepositoryIndex::addKeysOf(const ResourceDescription::Fields& fields, Keys& keys) {
    keys.push_back(uidKey(DescriptionMatcher::exactForm(fields.uid)));
    keys.push_back(nameKey(DescriptionMatcher::exactForm(fields.resName)));
}

void RepositoryIndex::addKeyOf(const QString& paramName, const QString& paramValue, Keys& keys) {
    // A null name or value gives no key, an empty one does.
    if (!paramName.isNull() && !paramValue.isNull()) {
        keys.push_back(paramKey(paramName, DescriptionMatcher::exactForm(paramValue)));
    }
}

void RepositoryIndex::settle(Keys& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void RepositoryIndex::More::add(quint64 position) {
    // Repeats are dropped here for `few`; the set drops its own.
    if (std::find(few.begin(), few.end(), position) != few.end()) {
        return;
    }
    // Positions are in `few` or in `many`, not in both. Once moved to the set they stay there
    // until it is empty, even if it shrinks below kFew.
    if (!many.isEmpty() || few.size() == kFew) {
        // Past a few, every other position is in the set.
        for (const quint64 held : few) {
            many.insert(held);
        }
        few = {};
        many.insert(position);
    } else {
        few.push_back(position);
    }
}

bool RepositoryIndex::More::remove(quint64 position) {
    if (const auto held = std::find(few.begin(), few.end(), position); held != few.end()) {
        few.erase(held);
        return true;
    }
    return many.remove(position);
}

// Removes and answers some position, in no promised order. There must be at least one, as nothing
// checks for an empty set.
quint64 RepositoryIndex::More::take() {
    if (!few.empty()) {
        const quint64 position = few.back();
        few.pop_back();
        return position;
    }
    const auto next = many.begin();
    const quint64 position = *next;
    many.erase(next);
    return position;
}

const RepositoryIndex::Table::Slot* RepositoryIndex::slotOf(size_t key) const {
    // The digest is the key: any slot of it is the key's.
    return byKey_.find(key, [](quint64) { return true; });
}

RepositoryIndex::Table::Slot* RepositoryIndex::slotOf(size_t key) {
    return byKey_.find(key, [](quint64) { return true; });
}

qsizetype RepositoryIndex::positionCount(const Table::Slot& slot) const {
    // Without the bit the slot's own position is the only one, which saves the second look-up.
    if ((slot.value & kHasMore) == 0) {
        return 1;
    }
    const auto more = more_.constFind(slot.digest);
    return more == more_.constEnd() ? 1 : 1 + more->size();
}

// Swaps one position for another in the place where it is held, so the count under the key stays
// the same. If `from` is not filed there, `to` is simply added.
void RepositoryIndex::replaceKey(quint64 from, quint64 to, size_t key) {
    Table::Slot* slot = slotOf(key);
    if (!slot) {
        byKey_.insert(key, to);
        return;
    }
    if ((slot->value & ~kHasMore) == from) {
        // The bit belongs to the key, not to the position, and has to survive the swap.
        slot->value = to | (slot->value & kHasMore);
        return;
    }
    if ((slot->value & kHasMore) != 0) {
        // Looked up by the slot's digest, not by the key: the table stores key 0 as 1, and both
        // must reach the same entry.
        More& more = more_[slot->digest];
        if (const auto held = std::find(more.few.begin(), more.few.end(), from); held != more.few.end()) {
            *held = to;
            return;
        }
        if (more.many.remove(from)) {
            more.many.insert(to);
            return;
        }
    }
    addKey(to, key);
}

void RepositoryIndex::refile(quint64 from, const Keys& fromKeys, quint64 to, const Keys& toKeys) {
    // Both are sorted: a merge finds the keys they share.
    auto was = fromKeys.begin();
    auto is = toKeys.begin();
    // From keys 3, 5, 9 to 5, 7: 3 is removed, 5 replaced in place, 7 added, then 9 removed as the
    // new keys have run out.
    while (was != fromKeys.end() || is != toKeys.end()) {
        if (is == toKeys.end() || (was != fromKeys.end() && *was < *is)) {
            removeKey(from, *was++);
        } else if (was == fromKeys.end() || *is < *was) {
            addKey(to, *is++);
        } else {
            replaceKey(from, to, *is);
            ++was;
            ++is;
        }
    }
}

void RepositoryIndex::add(quint64 position, const size_t* keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        addKey(position, keys[i]);
    }
}

void RepositoryIndex::remove(quint64 position, const Keys& keys) {
    for (const size_t key : keys) {
        removeKey(position, key);
    }
}

void RepositoryIndex::prefetch(const size_t* keys, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        byKey_.prefetch(keys[i]);
    }
}

void RepositoryIndex::addKey(quint64 position, size_t key) {
    Table::Slot* slot = slotOf(key);
    if (!slot) {
        byKey_.insert(key, position);
        return;
    }
    // Filing a position twice changes nothing; without this test it would stand both in the slot
    // and in More.
    if ((slot->value & ~kHasMore) == position) {
        return;
    }
    // With 4 in the slot, adding 9 leaves 4 there with the bit set, and 9 in More.
    slot->value |= kHasMore;
    more_[slot->digest].add(position);
}

void RepositoryIndex::removeKey(quint64 position, size_t key) {
    Table::Slot* slot = slotOf(key);
    if (!slot) {
        return;
    }
    if ((slot->value & kHasMore) == 0) {
        if (slot->value == position) {
            // Erasing may move other slots, so no slot pointer may be used after it.
            byKey_.erase(slot);
        }
        return;
    }
    const auto more = more_.find(slot->digest);
    if ((slot->value & ~kHasMore) == position) {
        // The slot must always hold a position, so one from More takes the place of the removed
        // one. With 4 in the slot and 9 in More, removing 4 puts 9 in the slot.
        slot->value = more->take() | kHasMore;
    } else if (!more->remove(position)) {
        return;
    }
    // The bit and the entry go together: candidates reads the entry unchecked wherever the bit is
    // set.
    if (more->size() == 0) {
        more_.erase(more);
        slot->value &= ~kHasMore;
    }
}

// Three answers: no value when the template has no exact criterion to look up, a null slot when
// some criterion is filed for no position, otherwise the slot with the fewest positions.
std::optional<const RepositoryIndex::Table::Slot*>
RepositoryIndex::narrowest(const ResourceDescription& request) const {
    std::vector<size_t> keys;
    if (const auto uid = DescriptionMatcher::exactValueOf(request.uid())) {
        keys.push_back(uidKey(*uid));
    }
    if (const auto name = DescriptionMatcher::exactValueOf(request.resName())) {
        keys.push_back(nameKey(*name));
    }
    for (const auto& param : request.params()) {
        if (!param) {
            continue;
        }
        param->withFields([&](const QString& name, const QString& value) {
            // A criterion without a parameter name is passed over, as no key is filed for a null
            // name.
            if (const auto exact = name.isNull() ? std::nullopt : DescriptionMatcher::exactValueOf(value)) {
                keys.push_back(paramKey(name, *exact));
            }
        });
    }
    if (keys.empty()) {
        return std::nullopt;
    }
    const Table::Slot* best = nullptr;
    qsizetype bestCount = 0;
    for (const size_t key : keys) {
        const Table::Slot* slot = slotOf(key);
        // A criterion no entry has: nothing can answer this template.
        if (!slot) {
            return nullptr;
        }
        // A match has to be filed under every one of these keys, so any single one suffices and
        // the shortest is cheapest: with 500 positions under the name and 1 under the uid, the
        // uid's is taken.
        if (const qsizetype count = positionCount(*slot); !best || count < bestCount) {
            best = slot;
            bestCount = count;
        }
    }
    return best;
}

std::optional<std::vector<quint64>> RepositoryIndex::candidates(const ResourceDescriptionList& templates) const {
    std::vector<quint64> positions;
    for (const auto& request : templates) {
        if (!request) {
            continue;
        }
        const auto allowed = narrowest(*request);
        if (!allowed) {
            // One template that cannot be narrowed could match any position, so the whole answer
            // is "no restriction". An empty list, by contrast, means that nothing can match.
            return std::nullopt;
        }
        if (const Table::Slot* slot = *allowed) {
            positions.push_back(slot->value & ~kHasMore);
            if ((slot->value & kHasMore) != 0) {
                const More& more = *more_.constFind(slot->digest);
                positions.insert(positions.end(), more.few.begin(), more.few.end());
                positions.insert(positions.end(), more.many.begin(), more.many.end());
            }
        }
    }
    // Templates may share positions: 7, 2 from one and 7, 4 from another become 2, 4, 7.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

} // namespace tavmesh::server
