/*
 * Maps the exact values of stored descriptions to the positions that hold them, so that a
 * discovery need not look at each entry. add and remove derive the same keys from a description,
 * and narrowest looks up the keys of a template. The result of candidates is a superset: a
 * position matches one criterion of a template, and the others still have to be checked by the
 * caller.
 */
#include "server/RepositoryIndex.h"

#include "discovery/DescriptionMatcher.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

// One key per field kind; the separator cannot stand in a parameter name read from XML text.
constexpr QChar kSeparator = QChar(0x1f);

// The leading letter keeps a uid, a name and a parameter with equal text under different keys.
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
    // Two equal parameters give one key, so add and remove handle it once.
    keys.removeDuplicates();
    return keys;
}

void RepositoryIndex::add(quint64 position, const ResourceDescription& description) {
    for (const QString& key : keysOf(description)) {
        byKey_[key].insert(position);
    }
}

// The description must give the same keys as it did in add; otherwise the position stays behind
// under the old ones.
void RepositoryIndex::remove(quint64 position, const ResourceDescription& description) {
    for (const QString& key : keysOf(description)) {
        const auto it = byKey_.find(key);
        if (it == byKey_.end()) {
            continue;
        }
        it->remove(position);
        // A key without positions must go, since narrowest takes a missing key to mean that no
        // entry has the value.
        if (it->isEmpty()) {
            byKey_.erase(it);
        }
    }
}

// Null means the template has no exact criterion and cannot be narrowed. Other results point into
// byKey_ or to the shared empty set, and are good only until the index changes.
const QSet<quint64>* RepositoryIndex::narrowest(const ResourceDescription& request) const {
    static const QSet<quint64> kNone;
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
            // A criterion without a name or an exact value is left out, which can only widen the
            // result.
            if (const auto exact = name.isNull() ? std::nullopt : DescriptionMatcher::exactValueOf(value)) {
                keys.append(paramKey(name, *exact));
            }
        });
    }
    if (keys.isEmpty()) {
        return nullptr;
    }
    const QSet<quint64>* best = nullptr;
    for (const QString& key : keys) {
        const auto it = byKey_.constFind(key);
        // A criterion no entry has: nothing can answer this template.
        if (it == byKey_.constEnd()) {
            return &kNone;
        }
        // Criteria held by 40 and by 3 entries give the set of 3; the sets are not intersected.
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
        const QSet<quint64>* allowed = narrowest(*request);
        if (!allowed) {
            // One template that cannot be narrowed may match anything, so the union is no use.
            // Nothing returned means "look at all entries", an empty vector means "none can
            // match".
            return std::nullopt;
        }
        positions.insert(positions.end(), allowed->begin(), allowed->end());
    }
    // Templates may share positions: {7, 2} and {2, 9} come out as 2, 7, 9.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

} // namespace tavmesh::server
