#include "server/repository/RepositoryIndex.h"

#include "discovery/DescriptionMatcher.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

// One key per field kind, the kind hashed before the texts.
constexpr char16_t kUidKind = u'u';
constexpr char16_t kNameKind = u'n';
constexpr char16_t kParamKind = u'p';

size_t seed() {
    static const size_t seed = QHashSeed::globalSeed();
    return seed;
}

size_t uidKey(const QString& exact) {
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
    keys.reserve(2 + std::size_t(params.size()));
    keys.push_back(uidKey(DescriptionMatcher::exactForm(description.uid())));
    keys.push_back(nameKey(DescriptionMatcher::exactForm(description.resName())));
    for (const auto& param : params) {
        if (param) {
            param->withFields([&](const QString& name, const QString& value) {
                if (!name.isNull() && !value.isNull()) {
                    keys.push_back(paramKey(name, DescriptionMatcher::exactForm(value)));
                }
            });
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

void RepositoryIndex::Posting::add(quint64 position) {
    if (position == first || std::find(few.begin(), few.end(), position) != few.end()) {
        return;
    }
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

bool RepositoryIndex::Posting::remove(quint64 position) {
    if (const auto held = std::find(few.begin(), few.end(), position); held != few.end()) {
        few.erase(held);
        return true;
    }
    if (position != first) {
        many.remove(position);
        return true;
    }
    if (!few.empty()) {
        first = few.back();
        few.pop_back();
        return true;
    }
    if (!many.isEmpty()) {
        const auto next = many.begin();
        first = *next;
        many.erase(next);
        return true;
    }
    return false;
}

void RepositoryIndex::Posting::replace(quint64 from, quint64 to) {
    if (from == first) {
        first = to;
    } else if (const auto held = std::find(few.begin(), few.end(), from); held != few.end()) {
        *held = to;
    } else if (many.remove(from)) {
        many.insert(to);
    } else {
        add(to);
    }
}

void RepositoryIndex::refile(quint64 from, const Keys& fromKeys, quint64 to, const Keys& toKeys) {
    // Both are sorted: a merge finds the keys they share.
    auto was = fromKeys.begin();
    auto is = toKeys.begin();
    while (was != fromKeys.end() || is != toKeys.end()) {
        if (is == toKeys.end() || (was != fromKeys.end() && *was < *is)) {
            removeKey(from, *was++);
        } else if (was == fromKeys.end() || *is < *was) {
            addKey(to, *is++);
        } else {
            const auto it = byKey_.find(*is);
            if (it == byKey_.end()) {
                byKey_.insert(*is, Posting{to, {}, {}});
            } else {
                it->replace(from, to);
            }
            ++was;
            ++is;
        }
    }
}

void RepositoryIndex::add(quint64 position, const Keys& keys) {
    for (const size_t key : keys) {
        addKey(position, key);
    }
}

void RepositoryIndex::remove(quint64 position, const Keys& keys) {
    for (const size_t key : keys) {
        removeKey(position, key);
    }
}

void RepositoryIndex::addKey(quint64 position, size_t key) {
    // One look-up: a key new to the table gets its node here (the table's nodes are read at random,
    // a cache miss or two each).
    const qsizetype before = byKey_.size();
    Posting& posting = byKey_[key];
    if (byKey_.size() != before) {
        posting.first = position;
    } else {
        posting.add(position);
    }
}

void RepositoryIndex::removeKey(quint64 position, size_t key) {
    const auto it = byKey_.find(key);
    if (it != byKey_.end() && !it->remove(position)) {
        byKey_.erase(it);
    }
}

std::optional<const RepositoryIndex::Posting*> RepositoryIndex::narrowest(const ResourceDescription& request) const {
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
            if (const auto exact = name.isNull() ? std::nullopt : DescriptionMatcher::exactValueOf(value)) {
                keys.push_back(paramKey(name, *exact));
            }
        });
    }
    if (keys.empty()) {
        return std::nullopt;
    }
    const Posting* best = nullptr;
    for (const size_t key : keys) {
        const auto it = byKey_.constFind(key);
        // A criterion no entry has: nothing can answer this template.
        if (it == byKey_.constEnd()) {
            return nullptr;
        }
        if (!best || it->size() < best->size()) {
            best = &*it;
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
            return std::nullopt;
        }
        if (const Posting* posting = *allowed) {
            positions.push_back(posting->first);
            positions.insert(positions.end(), posting->few.begin(), posting->few.end());
            positions.insert(positions.end(), posting->many.begin(), posting->many.end());
        }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

} // namespace tavmesh::server
