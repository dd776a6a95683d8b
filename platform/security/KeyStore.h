#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh::platform {

enum class KeyStoreItemClass { Certificate = 1, Key = 2 };
enum class KeyStoreKeyClass { None = 0, Symmetric = 1, Private = 2 };

// One stored item. Its name is (item class, key class, label, application tag): a name holds at
// most one item. Values are DER for certificates, PKCS#8 DER for private keys, raw key bytes else.
struct KeyStoreItem {
    KeyStoreItemClass itemClass = KeyStoreItemClass::Certificate;
    KeyStoreKeyClass keyClass = KeyStoreKeyClass::None;
    QString label;
    QByteArray applicationTag;
    QByteArray value;
};

// Which items an operation concerns; an absent field matches anything.
struct KeyStoreQuery {
    std::optional<KeyStoreItemClass> itemClass;
    std::optional<KeyStoreKeyClass> keyClass;
    std::optional<QString> label;
    std::optional<QByteArray> applicationTag;

    bool matches(const KeyStoreItem& item) const;
};

// The persistent store of keys and certificates. Every operation answers a status code of
// SecurityStatus and may be called from any thread.
class KeyStore {
public:
    // The largest value one item may hold.
    static constexpr qsizetype kMaxValueBytes = 1 << 20;

    virtual ~KeyStore() = default;

    // Adds every item or none; -25299 when one of the names is taken.
    virtual int add(const QList<KeyStoreItem>& items) = 0;
    // The first match (in the order of adding); -25300 when none.
    virtual int copyFirst(const KeyStoreQuery& query, KeyStoreItem* item) = 0;
    // Removes every match; -25300 when none.
    virtual int remove(const KeyStoreQuery& query) = 0;

    struct ReplaceStatus {
        int removal = 0;  // 0 removed, -25300 nothing to remove, else the failure (nothing added)
        int addition = 0; // status of the addition; not run after a failed removal
    };
    // Removes the matches of every query and adds the items, as one step: a failure of either
    // leaves the store as it was.
    virtual ReplaceStatus replace(const QList<KeyStoreQuery>& old, const QList<KeyStoreItem>& items) = 0;

    // The store the middleware uses: by default an SQLite file at defaultLocation().
    static std::shared_ptr<KeyStore> shared();
    // Tests: replaces the shared store; null restores the default.
    static void setShared(std::shared_ptr<KeyStore> store);
    // "<applicationSupportDir>/Tavmesh/Keychain/keychain.sqlite": outside both file-store roots.
    static QString defaultLocation();
};

} // namespace tavmesh::platform
