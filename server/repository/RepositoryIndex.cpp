#include "server/repository/RepositoryIndex.h"

#include "discovery/DescriptionMatcher.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

// One key per field kind; the separator cannot stand in a parameter name read from XML text.
constexpr QChar kSeparator = QChar(0x1f);

QString uidKey(const QString& exact) {
    return QLatin1Char('u') + kSeparator + exact;
}

QString nameKey(const QString& exact) {
    return QLatin1Char('n') + kSeparator + exact;
}

QString paramKey(const QString& name, const QString& exact) {
    return QLatin1Char('p') + kSeparator + name + kSeparator + exact;
}

} // namespace

QStringList RepositoryIndex::keysOf(const ResourceDescription& description) {
    QStringList keys{uidKey(DescriptionMatcher::exactForm(description.uid())),
                     nameKey(DescriptionMatcher::exactForm(description.resName()))};
    for (const auto& param : description.params()) {
        if (param) {
            param->withFields([&](const QString& name, const QString& value) {
                if (!name.isNull() && !value.isNull()) {
                    keys.append(paramKey(name, DescriptionMatcher::exactForm(value)));
                }
            });
        }
    }
    keys.removeDuplicates();
    return keys;
}

size_t RepositoryIndex::digest(const QString& key) {
    static const size_t seed = QHashSeed::globalSeed();
    return qHash(key, seed);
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

void RepositoryIndex::add(quint64 position, const ResourceDescription& description) {
    for (const QString& key : keysOf(description)) {
        const size_t filed = digest(key);
        const auto it = byKey_.find(filed);
        if (it == byKey_.end()) {
            byKey_.insert(filed, Posting{position, {}, {}});
        } else {
            it->add(position);
        }
    }
}

void RepositoryIndex::remove(quint64 position, const ResourceDescription& description) {
    for (const QString& key : keysOf(description)) {
        const auto it = byKey_.find(digest(key));
        if (it != byKey_.end() && !it->remove(position)) {
            byKey_.erase(it);
        }
    }
}

std::optional<const RepositoryIndex::Posting*> RepositoryIndex::narrowest(const ResourceDescription& request) const {
    QStringList keys;
    if (const auto uid = DescriptionMatcher::exactValueOf(request.uid())) {
        keys.append(uidKey(*uid));
    }
    if (const auto name = DescriptionMatcher::exactValueOf(request.resName())) {
        keys.append(nameKey(*name));
    }
    for (const auto& param : request.params()) {
        if (!param) {
            continue;
        }
        param->withFields([&](const QString& name, const QString& value) {
            if (const auto exact = name.isNull() ? std::nullopt : DescriptionMatcher::exactValueOf(value)) {
                keys.append(paramKey(name, *exact));
            }
        });
    }
    if (keys.isEmpty()) {
        return std::nullopt;
    }
    const Posting* best = nullptr;
    for (const QString& key : keys) {
        const auto it = byKey_.constFind(digest(key));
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
