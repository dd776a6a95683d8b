#pragma once

#include "discovery/ResourceDescription.h"
#include "server/repository/DigestTable.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

namespace tavmesh::server {

// The entries of one repository store by the exact forms of their uid, name and parameters, so
// that a template with a criterion that can only be read as one literal text (a plain value, or
// a pattern whose expression characters are all escaped, as a resolution's uid is) is answered
// from the few entries that can match it rather than from all of them. Entries are known by
// their position in the store's order. A key is filed by a digest of its kind and texts (seeded per
// process), worked out without making the key's text: a look-up reads no text of the store's, and
// keys that share a digest only give the matcher a candidate more. Not locked: the store guards it.
class RepositoryIndex {
public:
    // The digests of the keys an entry is filed under, each once.
    using Keys = std::vector<size_t>;

    void add(quint64 position, const ResourceDescription& description) { add(position, keysOf(description)); }
    void remove(quint64 position, const ResourceDescription& description) { remove(position, keysOf(description)); }
    // With the entry's keys worked out already (keysOf).
    void add(quint64 position, const Keys& keys) { add(position, keys.data(), keys.size()); }
    void add(quint64 position, const size_t* keys, std::size_t count);
    void remove(quint64 position, const Keys& keys);
    // Fetches the slots of the keys into the cache ahead of an add or refile.
    void prefetch(const Keys& keys) const { prefetch(keys.data(), keys.size()); }
    void prefetch(const size_t* keys, std::size_t count) const;
    // Room for that many more keys, each of its own entry, without the table growing.
    void reserve(qsizetype keys) { byKey_.reserve(byKey_.size() + keys); }
    // The entry filed at `from` under fromKeys, filed at `to` under toKeys instead (as a remove and
    // an add would leave it, but a key of both moves in one look-up).
    void refile(quint64 from, const Keys& fromKeys, quint64 to, const Keys& toKeys);
    // The positions of the entries that can answer any of the templates, in store order: a
    // superset of those that do. Nothing when a template has no literal criterion, since every
    // entry may answer it then.
    std::optional<std::vector<quint64>> candidates(const ResourceDescriptionList& templates) const;

    // The keys an entry is filed under (each counts against the store's limits).
    static Keys keysOf(const ResourceDescription& description);
    // keysOf in steps, for a caller that reads the entry's fields for itself: the keys of the
    // description's own fields and of each parameter, then each kept once.
    static void addKeysOf(const ResourceDescription::Fields& fields, Keys& keys);
    static void addKeyOf(const QString& paramName, const QString& paramValue, Keys& keys);
    static void settle(Keys& keys);
    // The most a key of one entry takes: its slot at the table's emptiest.
    static constexpr qint64 kMaxBytesPerKey = DigestTable<quint64>::kMaxBytesPerValue;

private:
    // The positions filed under one key beyond its first, which its slot holds, so that a key only
    // one entry has (a uid, most names) takes no block of its own: a few in a short list, more of
    // them in a set (a set costs a block of several hundred bytes even for one).
    struct More {
        static constexpr std::size_t kFew = 32;
        std::vector<quint64> few;
        QSet<quint64> many;
        qsizetype size() const { return qsizetype(few.size()) + many.size(); }
        void add(quint64 position);
        // False when the position was not held.
        bool remove(quint64 position);
        // One of the positions, taken out.
        quint64 take();
    };
    // A key's slot: its first position, with this bit when more_ holds others.
    static constexpr quint64 kHasMore = quint64(1) << 63;
    using Table = DigestTable<quint64>;

    void addKey(quint64 position, size_t key);
    void removeKey(quint64 position, size_t key);
    // Files `to` under the key where `from` was; `to` is new to the key.
    void replaceKey(quint64 from, quint64 to, size_t key);
    const Table::Slot* slotOf(size_t key) const;
    Table::Slot* slotOf(size_t key);
    qsizetype positionCount(const Table::Slot& slot) const;
    // The smallest set of positions one template's literal criteria allow, as the slot of its key:
    // nothing when it has none, null when no entry has one of them.
    std::optional<const Table::Slot*> narrowest(const ResourceDescription& request) const;

    // Every key's first position.
    Table byKey_;
    QHash<size_t, More> more_;
};

} // namespace tavmesh::server
